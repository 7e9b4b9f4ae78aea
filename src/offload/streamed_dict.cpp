// _StreamedDict: a large JSON result file read as a dictionary or streamed
// value by value.  The byte work (marker search, base64, UTF-8 boundaries,
// the key scan) is in the plain C++ units beside this file; this file drives
// them over the Python file objects and keeps Python's semantics.
#include "offload.hpp"
#include "offload/base64_block.hpp"
#include "offload/json_keys.hpp"
#include "offload/marker_scan.hpp"
#include "offload/utf8_tail.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace offload {

namespace {

using pyclass::call_method;
using pyclass::check;
using pyclass::getattr;
using pyclass::setattr;

struct Names {
    PyObject *_file, *_encoding, *_keys, *open_binary, *__enter__, *__exit__, *read, *seek, *tell, *write, *find,
        *encode, *decode, *decompress, *unconsumed_tail, *unused_data, *eof, *source, *from_path, *from_url,
        *from_data, *copy, *File, *json, *load, *dumps, *base64, *b64decode, *zlib, *decompressobj, *MAX_WBITS,
        *logger, *error, *RESULT_CONTENT_NOT_PRESENT, *keys, *to_dict, *items, *_find_word_position,
        *_stream_between_strings, *stream_dict_value, *start, *buffer_size, *codecs, *lookup, *name,
        *getincrementaldecoder, *fromkeys, *utf_8, *empty;
};
Names n{};

void init_names() {
#define NAME(x) n.x = pyclass::intern(#x);
    NAME(_file) NAME(_encoding) NAME(_keys) NAME(open_binary) NAME(__enter__) NAME(__exit__) NAME(read)
    NAME(seek) NAME(tell) NAME(write) NAME(find) NAME(encode) NAME(decode) NAME(decompress)
    NAME(unconsumed_tail) NAME(unused_data) NAME(eof) NAME(source) NAME(from_path) NAME(from_url)
    NAME(from_data) NAME(copy) NAME(File) NAME(json) NAME(load) NAME(dumps) NAME(base64) NAME(b64decode)
    NAME(zlib) NAME(decompressobj) NAME(MAX_WBITS) NAME(logger) NAME(error) NAME(RESULT_CONTENT_NOT_PRESENT)
    NAME(keys) NAME(to_dict) NAME(items) NAME(_find_word_position) NAME(_stream_between_strings)
    NAME(stream_dict_value) NAME(start) NAME(buffer_size) NAME(codecs) NAME(lookup) NAME(name)
    NAME(getincrementaldecoder) NAME(fromkeys)
#undef NAME
    n.utf_8 = pyclass::intern("utf-8");
    n.empty = pyclass::intern("");
}

// Default buffer size of every scanning operation and the size of the base64
// blocks (_BASE64_MIN_DECODE_CHUNK ** 8).
constexpr long long kBufferSize = 65536;
constexpr long long kBase64Quantum = 4;
// Most output one decompress call may return: a highly compressed block never
// expands into memory all at once.
constexpr long long kInflateStep = 1 << 18;

nb::object G(Function& fn, PyObject* name) { return pyclass::global(fn, name); }

nb::object py_int(long long v) { return check(PyLong_FromLongLong(v)); }

long long as_ll(nb::handle o) {
    nb::object idx = check(PyNumber_Index(o.ptr()));
    long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred()) pyclass::rethrow();
    return v;
}

Py_ssize_t length(nb::handle o) {
    Py_ssize_t len = PyObject_Length(o.ptr());
    if (len < 0) pyclass::rethrow();
    return len;
}

// ------------------------------------------------------------ file helpers

long long tell(nb::handle f) { return as_ll(call_method(f, n.tell, {})); }

void seek(nb::handle f, long long pos) {
    nb::object p = py_int(pos);
    call_method(f, n.seek, {p.ptr()});
}

long long size_of(nb::handle f) {
    nb::object zero = py_int(0), whence = py_int(2);  // SEEK_END
    call_method(f, n.seek, {zero.ptr(), whence.ptr()});
    return tell(f);
}

// Saves the error indicator around code that must not disturb it.
struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    ~SavedError() { PyErr_SetRaisedException(exc); }
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    SavedError() { PyErr_Fetch(&type, &value, &tb); }
    ~SavedError() { PyErr_Restore(type, value, tb); }
#endif
};

// ctx.__exit__(None, None, None)
void exit_context(nb::handle ctx) {
    call_method(ctx, n.__exit__, {Py_None, Py_None, Py_None});
}

// ctx.__exit__(None, None, None) with the pending error (if any) kept as it is;
// an error of __exit__ itself is reported as unraisable.
void exit_context_keeping_error(PyObject* ctx) {
    SavedError saved;
    PyObject* r = PyObject_CallMethodObjArgs(ctx, n.__exit__, Py_None, Py_None, Py_None, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(ctx);
}

// Whether `self.name` is still the function this module defined (not
// overridden by a subclass, nor replaced on the instance or by a mock).
bool is_original(nb::handle self, PyObject* name, nb::handle original) {
    PyObject* attr = PyObject_GetAttr(self.ptr(), name);
    if (!attr) pyclass::rethrow();
    nb::object a = nb::steal(attr);
    if (PyMethod_Check(attr)) return PyMethod_GET_FUNCTION(attr) == original.ptr();
    return attr == original.ptr();
}

// ------------------------------------------------------------ _find_word_position

long long find_word_position(nb::handle file, nb::handle word, nb::handle start, long long buffer_size) {
    long long wlen = length(word);
    if (buffer_size < wlen)
        pyclass::raise(PyExc_ValueError, "The buffer size must be equal or larger than the string being searched for.");
    long long file_size = size_of(file);
    call_method(file, n.seek, {start.ptr()});
    long long pos = tell(file);
    // An empty word is found where the scan starts.
    long long overlap = wlen > 0 ? wlen - 1 : 0;
    long long prev_start = -1;
    nb::object size_obj = py_int(buffer_size);
    const bool word_is_bytes = PyBytes_Check(word.ptr());
    for (;;) {
        long long read_start = bytes::next_read_start(pos, overlap, file_size, prev_start);
        if (read_start != pos) {
            seek(file, read_start);
            pos = read_start;
        }
        nb::object buffer = call_method(file, n.read, {size_obj.ptr()});
        long long got = length(buffer);
        if (got == 0) return -1;
        prev_start = pos;
        pos += got;
        long long idx;
        if (word_is_bytes && PyBytes_Check(buffer.ptr())) {
            idx = bytes::find_marker(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(buffer.ptr())),
                                     static_cast<std::size_t>(got),
                                     reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(word.ptr())),
                                     static_cast<std::size_t>(wlen));
        } else {
            idx = as_ll(call_method(buffer, n.find, {word.ptr()}));
        }
        if (idx >= 0) return pos - (got - idx);
    }
}

PYCLASS_PARAMS(FindWordPositionFn, "file: IO, word: AnyStr, *, start: int = 0, buffer_size: int = 65536", file, word,
               start, buffer_size);

nb::object find_word_position_fn(Function&, Args a) {
    const FindWordPositionFn p(a);
    return py_int(find_word_position(p.file, p.word, p.start, as_ll(p.buffer_size)));
}

// Marks a lazy iterator as running (in ints[3]) for the length of one step:
// like a generator, it refuses a next() from inside its own step (a callback
// of the file it reads, or another thread while the file is being read).
class Running {
public:
    explicit Running(pyclass::LazyIter* it) : it_(it) {
        if (it_->ints[3]) pyclass::raise(PyExc_ValueError, "generator already executing");
        it_->ints[3] = 1;
    }
    ~Running() { it_->ints[3] = 0; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    pyclass::LazyIter* it_;
};

// ------------------------------------------------------------ _stream_between_strings

// slots: cls, file, (string_from, string_to, start, buffer_size) until the
// first step; ints: pos_end, buffer_size, state (0 = not started).
PyObject* between_step(pyclass::LazyIter* it) {
    try {
        Running running(it);
        // Strong references: a re-entrant close() may clear the slots while
        // the file is being read.
        if (!it->slots[1]) return nullptr;
        nb::object file = nb::borrow(it->slots[1]);
        if (it->ints[2] == 0) {
            if (!it->slots[0] || !it->slots[2]) pyclass::raise(PyExc_ValueError, "generator already executing");
            nb::object cls = nb::borrow(it->slots[0]);
            nb::object params = nb::borrow(it->slots[2]);
            nb::handle string_from = PyTuple_GET_ITEM(params.ptr(), 0);
            nb::handle string_to = PyTuple_GET_ITEM(params.ptr(), 1);
            nb::handle start = PyTuple_GET_ITEM(params.ptr(), 2);
            nb::handle size = PyTuple_GET_ITEM(params.ptr(), 3);
            static PyObject* kw = pyclass::kwnames({"start", "buffer_size"});
            nb::object found = call_method(cls, n._find_word_position,
                                           {file.ptr(), string_from.ptr(), start.ptr(), size.ptr()}, kw);
            long long pos_start = as_ll(found);
            if (pos_start == -1)
                pyclass::raise_with(PyExc_ValueError, pyclass::format("Could not find %S in file.", string_from.ptr()));
            pos_start += length(string_from);
            long long pos_end;
            if (pyclass::truthy(string_to)) {
                // The scanner may report a marker that begins a little before
                // its start (it reads back over a buffer boundary); a closing
                // marker that overlaps the opening one does not close the
                // stream, so the search goes on past it.
                long long from = pos_start;
                for (;;) {
                    nb::object from_obj = py_int(from);
                    nb::object end = call_method(cls, n._find_word_position,
                                                 {file.ptr(), string_to.ptr(), from_obj.ptr(), size.ptr()}, kw);
                    pos_end = as_ll(end);
                    if (pos_end == -1)
                        pyclass::raise_with(PyExc_ValueError,
                                            pyclass::format("Could not find %S in file.", string_to.ptr()));
                    if (pos_end >= pos_start) break;
                    // Start the next search so that its first read (which
                    // steps back by the marker's length minus one) begins
                    // just after this match.
                    from = pos_end + std::max<long long>(length(string_to), 1);
                }
            } else {
                pos_end = size_of(file);
            }
            seek(file, pos_start);
            if (it->done) return nullptr;
            it->ints[0] = pos_end;
            it->ints[1] = as_ll(size);
            it->ints[2] = 1;
            Py_CLEAR(it->slots[2]);
        }
        long long remaining = it->ints[0] - tell(file);
        long long want = std::min(remaining, it->ints[1]);
        if (want <= 0) return nullptr;
        nb::object want_obj = py_int(want);
        nb::object piece = call_method(file, n.read, {want_obj.ptr()});
        // A file that ends early ends the stream (it cannot advance).
        if (it->done || length(piece) == 0) return nullptr;
        return piece.release().ptr();
    }
    PYCLASS_PASS_FORCED_UNWIND
    catch (...) {
        pyclass::translate_exception();
        return nullptr;
    }
}

PYCLASS_PARAMS(StreamBetweenStringsFn,
               "cls, file: IO, string_from: AnyStr, string_to: AnyStr = None, *, start: int = 0, "
               "buffer_size: int = 65536",
               cls, file, string_from, string_to, start, buffer_size);

nb::object stream_between_strings_fn(Function&, Args a) {
    const StreamBetweenStringsFn p(a);
    nb::object params =
        check(PyTuple_Pack(4, p.string_from.ptr(), p.string_to.ptr(), p.start.ptr(), p.buffer_size.ptr()));
    return pyclass::make_lazy_iter(between_step, {p.cls.ptr(), p.file.ptr(), params});
}

// ------------------------------------------------------------ stream_dict_value

// Before the first step: slots = self, key, buffer_size.  Afterwards: slots =
// the open context manager of the file, the raw stream, the incremental
// decoder (None for UTF-8, decoded here); ints = state (0 = not started, 1 =
// file open, 2 = closed), mode (1 = UTF-8, 2 = another codec), the held-back
// bytes of an unfinished UTF-8 character (count in the low byte).
enum { kNotStarted = 0, kOpen = 1, kClosed = 2 };

void stream_free(void* p) {
    auto* it = static_cast<pyclass::LazyIter*>(p);
    if (it->ints[0] != kOpen || !it->slots[0]) return;
    it->ints[0] = kClosed;
    exit_context_keeping_error(it->slots[0]);
}

// Decodes UTF-8 text that arrives in pieces: the bytes of a character cut by
// the end of a piece are held back in `carry` (up to three bytes, their count
// in the low byte) and completed by the next piece.
nb::object decode_utf8_piece(long long& carry, const unsigned char* data, std::size_t size) {
    std::string joined;
    int held = static_cast<int>(carry & 0xFF);
    if (held) {
        joined.reserve(held + size);
        for (int i = 0; i < held; ++i) joined.push_back(static_cast<char>((carry >> (8 * (i + 1))) & 0xFF));
        joined.append(reinterpret_cast<const char*>(data), size);
        data = reinterpret_cast<const unsigned char*>(joined.data());
        size = joined.size();
    }
    std::size_t tail = bytes::utf8_incomplete_tail(data, size);
    long long next = static_cast<long long>(tail);
    for (std::size_t i = 0; i < tail; ++i)
        next |= static_cast<long long>(data[size - tail + i]) << (8 * (i + 1));
    carry = next;
    return check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size - tail),
                                      "strict"));
}

// The end of the text: bytes still held back are an unfinished character,
// which the strict decoder reports.
nb::object finish_utf8(long long& carry) {
    std::string held;
    for (int i = 0; i < static_cast<int>(carry & 0xFF); ++i)
        held.push_back(static_cast<char>((carry >> (8 * (i + 1))) & 0xFF));
    carry = 0;
    return check(PyUnicode_DecodeUTF8(held.data(), static_cast<Py_ssize_t>(held.size()), "strict"));
}

nb::object decode_utf8(pyclass::LazyIter* it, nb::handle piece) {
    if (!PyBytes_Check(piece.ptr())) {
        nb::object enc = nb::borrow(n.utf_8);
        return call_method(piece, n.decode, {enc.ptr()});
    }
    return decode_utf8_piece(it->ints[2], reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(piece.ptr())),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr())));
}

PyObject* stream_step(pyclass::LazyIter* it) {
    try {
        Running running(it);
        if (it->ints[0] == kNotStarted) {
            nb::object self = nb::borrow(it->slots[0]);
            nb::object key = nb::borrow(it->slots[1]);
            nb::object buffer_size = nb::borrow(it->slots[2]);
            nb::object enc = getattr(self, n._encoding);
            nb::object key_text = pyclass::format("\"%S\":", key.ptr());
            nb::object key_string = call_method(key_text, n.encode, {enc.ptr()});
            nb::object quote_text = nb::str("\"");
            nb::object quotes = call_method(quote_text, n.encode, {enc.ptr()});

            nb::object codecs = nb::module_::import_("codecs");
            nb::object info = call_method(codecs, n.lookup, {enc.ptr()});
            nb::object codec_name = getattr(info, n.name);
            int utf8 = PyObject_RichCompareBool(codec_name.ptr(), n.utf_8, Py_EQ);
            if (utf8 < 0) pyclass::rethrow();
            nb::object decoder = nb::none();
            if (!utf8) decoder = pyclass::call(call_method(codecs, n.getincrementaldecoder, {enc.ptr()}), {});

            nb::object file_ = getattr(self, n._file);
            nb::object ctx = call_method(file_, n.open_binary, {});
            nb::object file = call_method(ctx, n.__enter__, {});
            // From here the file is open: stream_free closes it however the
            // iterator ends.
            Py_SETREF(it->slots[0], ctx.release().ptr());
            Py_CLEAR(it->slots[1]);
            Py_CLEAR(it->slots[2]);
            it->ints[0] = kOpen;
            it->ints[1] = utf8 ? 1 : 2;
            it->slots[2] = decoder.release().ptr();

            nb::object found = call_method(self, n._find_word_position, {file.ptr(), key_string.ptr()});
            long long pos = as_ll(found);
            if (pos == -1)
                pyclass::raise_with(PyExc_ValueError, pyclass::format("Could not find key %S in file", key.ptr()));
            nb::object start = py_int(pos + length(key_string));
            static PyObject* kw = pyclass::kwnames({"start", "buffer_size"});
            nb::object raw = call_method(self, n._stream_between_strings,
                                         {file.ptr(), quotes.ptr(), quotes.ptr(), start.ptr(), buffer_size.ptr()}, kw);
            it->slots[1] = check(PyObject_GetIter(raw.ptr())).release().ptr();
        }
        if (it->ints[0] != kOpen) return nullptr;
        // Until the first step has set up the raw stream, another next() (from
        // a callback of the file, or another thread) must not run.
        if (!it->slots[1]) pyclass::raise(PyExc_ValueError, "generator already executing");
        nb::object raw = nb::borrow(it->slots[1]);
        nb::object decoder = nb::borrow(it->slots[2] ? it->slots[2] : Py_None);
        for (;;) {
            PyObject* next = PyIter_Next(raw.ptr());
            if (it->ints[0] != kOpen) {
                // Closed while the file was being read.
                Py_XDECREF(next);
                return nullptr;
            }
            if (!next) {
                if (PyErr_Occurred()) pyclass::rethrow();
                // The end of the value: what is still held back must decode.
                nb::object rest;
                if (it->ints[1] == 1) {
                    rest = finish_utf8(it->ints[2]);
                } else {
                    nb::object empty = check(PyBytes_FromStringAndSize(nullptr, 0));
                    static PyObject* kw_final = pyclass::kwnames({"final"});
                    rest = call_method(decoder, n.decode, {empty.ptr(), Py_True}, kw_final);
                }
                if (it->ints[0] != kOpen || !it->slots[0]) return nullptr;
                it->ints[0] = kClosed;
                nb::object ctx = nb::borrow(it->slots[0]);
                exit_context(ctx);
                if (length(rest) > 0) return rest.release().ptr();
                return nullptr;
            }
            nb::object piece = nb::steal(next);
            nb::object text = it->ints[1] == 1 ? decode_utf8(it, piece) : call_method(decoder, n.decode, {piece.ptr()});
            if (length(text) > 0) return text.release().ptr();
        }
    }
    PYCLASS_PASS_FORCED_UNWIND
    catch (...) {
        pyclass::translate_exception();
        return nullptr;
    }
}

PYCLASS_PARAMS(StreamDictValueFn, "self, key: str, *, buffer_size: int = 65536", self, key, buffer_size);

nb::object stream_dict_value_fn(Function&, Args a) {
    const StreamDictValueFn p(a);
    nb::object it = pyclass::make_lazy_iter(stream_step, {p.self.ptr(), p.key.ptr(), p.buffer_size.ptr()});
    auto* li = reinterpret_cast<pyclass::LazyIter*>(it.ptr());
    li->cstate = li;
    li->cstate_free = stream_free;
    return it;
}

// ------------------------------------------------------------ get_value_as_file

// Writes decoded bytes, through the gzip decompressor when asked.  A value may
// hold several gzip members one after the other (zero bytes may pad them), as
// the standard gzip reader accepts; anything else after a member, or a member
// that ends early, is a decompression error.
class Sink {
public:
    Sink(Function& fn, nb::handle writer, bool decompress) : fn_(fn), w_(writer), inflate_(decompress) {
        if (inflate_) {
            zlib_ = G(fn_, n.zlib);
            inflater_ = zlib_;
            use_faster_inflater();
            d_ = new_decompressor();
        }
    }

    void feed(nb::handle data) {
        if (!inflate_) {
            call_method(w_, n.write, {data.ptr()});
            return;
        }
        nb::object rest = nb::borrow(data);
        while (length(rest) > 0) {
            if (!d_.is_valid()) {
                // Between members: skip zero padding, then a new member begins.
                const char* p = PyBytes_AS_STRING(rest.ptr());
                Py_ssize_t len = PyBytes_GET_SIZE(rest.ptr()), i = 0;
                while (i < len && p[i] == 0) ++i;
                if (i == len) return;
                rest = check(PyBytes_FromStringAndSize(p + i, len - i));
                d_ = new_decompressor();
            }
            fed_ = true;
            nb::object step = py_int(kInflateStep);
            nb::object out = inflate(rest, step);
            write_nonempty(out);
            for (;;) {
                nb::object tail = getattr(d_, n.unconsumed_tail);
                if (length(tail) == 0) break;
                out = inflate(tail, step);
                write_nonempty(out);
            }
            if (!pyclass::truthy(getattr(d_, n.eof))) return;
            rest = getattr(d_, n.unused_data);
            if (!PyBytes_Check(rest.ptr())) rest = check(PyBytes_FromObject(rest.ptr()));
            d_ = nb::object();
            fed_ = false;
        }
    }

    void finish() {
        if (inflate_ && d_.is_valid() && fed_)
            pyclass::raise_with(getattr(zlib_, n.error),
                                nb::str("Error -5 while decompressing data: incomplete or truncated stream"));
    }

private:
    // With the standard zlib module in place, inflate with zlib-ng when it is
    // installed: the same format and results, faster.  A replaced `zlib`
    // (a test double, say) is used as it is.
    void use_faster_inflater() {
        PyObject* standard = PyImport_ImportModule("zlib");
        if (!standard) pyclass::rethrow();
        nb::object std_zlib = nb::steal(standard);
        if (std_zlib.ptr() != zlib_.ptr()) return;
        PyObject* fast = PyImport_ImportModule("zlib_ng.zlib_ng");
        if (!fast) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) pyclass::rethrow();
            PyErr_Clear();
            return;
        }
        inflater_ = nb::steal(fast);
        foreign_error_ = getattr(inflater_, n.error);
    }

    nb::object new_decompressor() {
        nb::object wbits = check(PyNumber_Add(py_int(16).ptr(), getattr(zlib_, n.MAX_WBITS).ptr()));
        return call_method(inflater_, n.decompressobj, {wbits.ptr()});
    }

    // d.decompress(data, max_length); another library's error becomes zlib.error.
    nb::object inflate(nb::handle data, nb::handle step) {
        try {
            return call_method(d_, n.decompress, {data.ptr(), step.ptr()});
        } catch (nb::python_error& e) {
            if (!foreign_error_.is_valid() || !e.matches(foreign_error_)) throw;
            nb::object message = pyclass::str(e.value());
            nb::object error = getattr(zlib_, n.error);
            nb::object exc = pyclass::call(error, {message.ptr()});
            PyException_SetCause(exc.ptr(), Py_NewRef(e.value().ptr()));
            PyErr_SetObject(error.ptr(), exc.ptr());
            pyclass::rethrow();
        }
    }
    void write_nonempty(nb::handle out) {
        if (length(out) > 0) call_method(w_, n.write, {out.ptr()});
    }

    Function& fn_;
    nb::handle w_;
    bool inflate_;
    bool fed_ = false;
    nb::object zlib_, inflater_, foreign_error_, d_;
};

// base64.b64decode(block), decoded here when the block is plain base64 text.
nb::object b64decode_block(Function& fn, nb::handle block) {
    if (PyUnicode_Check(block.ptr()) && PyUnicode_IS_ASCII(block.ptr())) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(block.ptr());
        const unsigned char* in = static_cast<const unsigned char*>(PyUnicode_DATA(block.ptr()));
        std::size_t room = bytes::base64_max_decoded(static_cast<std::size_t>(len));
        nb::object out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room)));
        unsigned char* o = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
        std::ptrdiff_t got = bytes::decode_clean(in, static_cast<std::size_t>(len), o);
        if (got == static_cast<std::ptrdiff_t>(room)) return out;
        if (got >= 0) return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(o), got));
    }
    nb::object base64 = G(fn, n.base64);
    return call_method(base64, n.b64decode, {block.ptr()});
}

nb::object slice(nb::handle s, Py_ssize_t from, Py_ssize_t to) { return check(PyUnicode_Substring(s.ptr(), from, to)); }

// Where write_value takes the value's text from.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // The next chunk of text, or an invalid object at the end.
    virtual nb::object next() = 0;
    // After an error that is not a ValueError: whether the value's closing
    // quote exists (a source that knew it before the first chunk says true).
    virtual bool closing_quote_exists() { return true; }
};

// The chunks of self.stream_dict_value(key), as the method yields them.
class StreamSource : public ChunkSource {
public:
    StreamSource(nb::handle self, nb::handle key) {
        nb::object chunks = call_method(self, n.stream_dict_value, {key.ptr()});
        iter_ = check(PyObject_GetIter(chunks.ptr()));
    }
    nb::object next() override {
        PyObject* item = PyIter_Next(iter_.ptr());
        if (!item) {
            if (PyErr_Occurred()) pyclass::rethrow();
            return nb::object();
        }
        return nb::steal(item);
    }

private:
    nb::object iter_;
};

// The same chunks as stream_dict_value yields for a UTF-8 file, read in one
// pass.  stream_dict_value finds the closing quote before its first chunk (a
// second pass over the value); here it is found on the way, so an error met
// before it is held back by write_value until the rest of the value shows
// whether the quote is there at all.
class FileSource : public ChunkSource {
public:
    FileSource(nb::handle file, long long value_start) : file_(file), size_(py_int(kBufferSize)) {
        seek(file_, value_start);
    }
    nb::object next() override {
        for (;;) {
            if (ended_) return nb::object();
            if (quote_found_) {
                ended_ = true;
                nb::object rest = finish_utf8(carry_);
                if (length(rest) > 0) return rest;
                return nb::object();
            }
            nb::object piece = read();
            const unsigned char* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(piece.ptr()));
            std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr()));
            const void* quote = std::memchr(data, '"', size);
            if (quote) {
                size = static_cast<std::size_t>(static_cast<const unsigned char*>(quote) - data);
                quote_found_ = true;
            }
            nb::object text = decode_utf8_piece(carry_, data, size);
            if (length(text) > 0) return text;
        }
    }
    bool closing_quote_exists() override {
        try {
            while (!quote_found_) {
                nb::object piece = read();
                if (std::memchr(PyBytes_AS_STRING(piece.ptr()), '"', static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr()))))
                    quote_found_ = true;
            }
            return true;
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_ValueError)) return false;
            throw;
        }
    }

private:
    // The next piece of the file; the end of the file before the closing
    // quote is the error stream_dict_value reports.
    nb::object read() {
        nb::object piece = call_method(file_, n.read, {size_.ptr()});
        if (!PyBytes_Check(piece.ptr())) pyclass::raise(PyExc_TypeError, "read() did not return bytes");
        if (PyBytes_GET_SIZE(piece.ptr()) == 0) pyclass::raise(PyExc_ValueError, "Could not find b'\"' in file.");
        return piece;
    }

    nb::handle file_;
    nb::object size_;
    long long carry_ = 0;
    bool quote_found_ = false;
    bool ended_ = false;
};

void decode_value(Function& fn, ChunkSource& source, Sink& sink, nb::handle enc, bool b64) {
    Py_ssize_t block = kBufferSize;
    nb::object pending = nb::borrow(n.empty);
    for (;;) {
        nb::object chunk = source.next();
        if (!chunk.is_valid()) break;
        if (!b64) {
            sink.feed(call_method(chunk, n.encode, {enc.ptr()}));
            continue;
        }
        if (PyUnicode_Check(pending.ptr()) && PyUnicode_GET_LENGTH(pending.ptr()) == 0 && PyUnicode_Check(chunk.ptr()))
            pending = chunk;
        else
            pending = check(PyNumber_Add(pending.ptr(), chunk.ptr()));
        while (length(pending) >= block) {
            Py_ssize_t len = length(pending);
            nb::object head = len == block ? pending : slice(pending, 0, block);
            pending = len == block ? nb::borrow(n.empty) : slice(pending, block, len);
            sink.feed(b64decode_block(fn, head));
        }
    }
    if (b64) {
        // The rest, in ever smaller blocks down to one quantum.
        while (block >= kBase64Quantum) {
            Py_ssize_t len = length(pending);
            if (len >= block) {
                nb::object head = slice(pending, 0, block);
                pending = slice(pending, block, len);
                sink.feed(b64decode_block(fn, head));
            } else {
                block /= kBase64Quantum;
            }
        }
        if (length(pending) > 0) pyclass::raise(PyExc_ValueError, "Value could not be decoded with base64 properly");
    }
    sink.finish();
}

// Whether the one-pass reading applies: the scanning methods are this
// class's own and the text is UTF-8.
bool one_pass(Function& fn, nb::handle self) {
    if (!fn.closure || !PyTuple_Check(fn.closure) || PyTuple_GET_SIZE(fn.closure) != 3) return false;
    if (!is_original(self, n.stream_dict_value, PyTuple_GET_ITEM(fn.closure, 0)) ||
        !is_original(self, n._find_word_position, PyTuple_GET_ITEM(fn.closure, 1)) ||
        !is_original(self, n._stream_between_strings, PyTuple_GET_ITEM(fn.closure, 2)))
        return false;
    nb::object enc = getattr(self, n._encoding);
    if (!PyUnicode_Check(enc.ptr())) return false;
    nb::object codecs = nb::module_::import_("codecs");
    PyObject* info = PyObject_CallMethodObjArgs(codecs.ptr(), n.lookup, enc.ptr(), nullptr);
    if (!info) {
        // An unknown encoding: the generic path reports it where it arises.
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) pyclass::rethrow();
        PyErr_Clear();
        return false;
    }
    nb::object name = getattr(nb::steal(info), n.name);
    int utf8 = PyObject_RichCompareBool(name.ptr(), n.utf_8, Py_EQ);
    if (utf8 < 0) pyclass::rethrow();
    return utf8 != 0;
}

void write_value_one_pass(Function& fn, nb::handle self, nb::handle key, Sink& sink) {
    nb::object enc = getattr(self, n._encoding);
    nb::object key_text = pyclass::format("\"%S\":", key.ptr());
    nb::object key_string = call_method(key_text, n.encode, {enc.ptr()});
    nb::object file_ = getattr(self, n._file);
    nb::object ctx = call_method(file_, n.open_binary, {});
    nb::object file = call_method(ctx, n.__enter__, {});
    try {
        nb::object zero = py_int(0);
        long long pos = find_word_position(file, key_string, zero, kBufferSize);
        if (pos == -1) pyclass::raise_with(PyExc_ValueError, pyclass::format("Could not find key %S in file", key.ptr()));
        nb::object quote = check(PyBytes_FromStringAndSize("\"", 1));
        nb::object after_key = py_int(pos + length(key_string));
        long long opening = find_word_position(file, quote, after_key, kBufferSize);
        if (opening == -1) pyclass::raise_with(PyExc_ValueError, pyclass::format("Could not find %S in file.", quote.ptr()));
        FileSource source(file, opening + 1);
        try {
            decode_value(fn, source, sink, enc, true);
        } catch (nb::python_error& e) {
            // An error stream_dict_value would not have let happen: without a
            // closing quote it reports that before any chunk.
            if (!e.matches(PyExc_ValueError) && !source.closing_quote_exists())
                pyclass::raise(PyExc_ValueError, "Could not find b'\"' in file.");
            throw;
        }
    } catch (nb::python_error& e) {
        e.restore();
        exit_context_keeping_error(ctx.ptr());
        pyclass::rethrow();
    }
    exit_context(ctx);
}

nb::object write_value(Function& fn, nb::handle self, nb::handle key, nb::handle file, nb::handle w, bool b64,
                       bool decompress) {
    Sink sink(fn, w, decompress);
    if (b64 && one_pass(fn, self)) {
        write_value_one_pass(fn, self, key, sink);
    } else {
        StreamSource source(self, key);
        nb::object enc;
        if (!b64) enc = getattr(self, n._encoding);
        decode_value(fn, source, sink, enc, b64);
    }
    nb::object File = G(fn, n.File);
    nb::object path = getattr(file, n.source);
    return call_method(File, n.from_path, {path.ptr()});
}

PYCLASS_PARAMS(GetValueAsFileFn, "self, key: str, *, base64_decode: bool = True, decompress: bool = False", self, key,
               base64_decode, decompress);

nb::object get_value_as_file_fn(Function& fn, Args a) {
    const GetValueAsFileFn p(a);
    bool decompress = pyclass::truthy(p.decompress);
    bool b64 = decompress || pyclass::truthy(p.base64_decode);
    nb::object File = G(fn, n.File);
    nb::object file = pyclass::call(File, {});
    nb::object ctx = call_method(file, n.open_binary, {});
    nb::object w = call_method(ctx, n.__enter__, {});
    nb::object result;
    try {
        result = write_value(fn, p.self, p.key, file, w, b64, decompress);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) {
            {
                // Close the file without losing the error.
                e.restore();
                exit_context_keeping_error(ctx.ptr());
            }
            pyclass::rethrow();
        }
        nb::object logger = G(fn, n.logger);
        nb::object message = G(fn, n.RESULT_CONTENT_NOT_PRESENT);
        call_method(logger, n.error, {message.ptr()});
        result = nb::none();
    }
    exit_context(ctx);
    return result;
}

// ------------------------------------------------------------ dictionary face

nb::object to_dict_fn(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object file_ = getattr(p.self, n._file);
    nb::object ctx = call_method(file_, n.open_binary, {});
    nb::object f = call_method(ctx, n.__enter__, {});
    nb::object parsed;
    try {
        nb::object json = G(fn, n.json);
        parsed = call_method(json, n.load, {f.ptr()});
    } catch (nb::python_error& e) {
        e.restore();
        exit_context_keeping_error(ctx.ptr());
        pyclass::rethrow();
    }
    exit_context(ctx);
    return parsed;
}

// Feeds the key scan from a Python binary file.
class ScanSource : public bytes::ByteSource {
public:
    explicit ScanSource(nb::handle f) : f_(f), size_(py_int(1 << 18)) {}
    std::size_t fill(const unsigned char** data) override {
        buffer_ = call_method(f_, n.read, {size_.ptr()});
        if (!PyBytes_Check(buffer_.ptr())) pyclass::raise(PyExc_TypeError, "read() did not return bytes");
        *data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(buffer_.ptr()));
        return static_cast<std::size_t>(PyBytes_GET_SIZE(buffer_.ptr()));
    }

private:
    nb::handle f_;
    nb::object size_, buffer_;
};

nb::object key_from(const std::u32string& k) {
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, k.data(), static_cast<Py_ssize_t>(k.size())));
}

nb::object keys_fn(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object cached = getattr(p.self, n._keys);
    if (!cached.is_none()) return cached;
    nb::object view;
    if (fn.closure && is_original(p.self, n.to_dict, fn.closure)) {
        nb::object file_ = getattr(p.self, n._file);
        nb::object ctx = call_method(file_, n.open_binary, {});
        nb::object f = call_method(ctx, n.__enter__, {});
        bool ok = false;
        nb::object d;
        try {
            ScanSource source(f);
            bytes::KeyScan scan(source);
            ok = scan.run();
            if (ok) {
                d = nb::steal(PyDict_New());
                if (!d.is_valid()) pyclass::rethrow();
                for (const auto& k : scan.keys) {
                    nb::object key = key_from(k);
                    if (PyDict_SetDefault(d.ptr(), key.ptr(), Py_None) == nullptr) pyclass::rethrow();
                }
            }
        } catch (nb::python_error& e) {
            e.restore();
            exit_context_keeping_error(ctx.ptr());
            pyclass::rethrow();
        }
        exit_context(ctx);
        if (ok) view = call_method(d, n.keys, {});
    }
    if (!view.is_valid()) {
        nb::object parsed = call_method(p.self, n.to_dict, {});
        view = call_method(parsed, n.keys, {});
    }
    setattr(p.self, n._keys, view);
    return view;
}

PYCLASS_PARAMS(ContainsFn, "self, item: Any", self, item);

nb::object contains_fn(Function&, Args a) {
    const ContainsFn p(a);
    nb::object keys = call_method(p.self, n.keys, {});
    int r = PySequence_Contains(keys.ptr(), p.item);
    if (r < 0) pyclass::rethrow();
    return nb::bool_(r != 0);
}

PYCLASS_PARAMS(GetitemFn, "self, item: str", self, item);

nb::object getitem_fn(Function&, Args a) {
    const GetitemFn p(a);
    nb::object keys = call_method(p.self, n.keys, {});
    int r = PySequence_Contains(keys.ptr(), p.item);
    if (r < 0) pyclass::rethrow();
    if (!r) {
        PyErr_SetObject(PyExc_KeyError, p.item.ptr());
        pyclass::rethrow();
    }
    nb::object parsed = call_method(p.self, n.to_dict, {});
    return check(PyObject_GetItem(parsed.ptr(), p.item));
}

PYCLASS_PARAMS(GetFn, "self, key: str, default: Any = None", self, key, default_);

nb::object get_fn(Function&, Args a) {
    const GetFn p(a);
    PyObject* v = PyObject_GetItem(p.self, p.key);
    if (v) return nb::steal(v);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return nb::borrow(p.default_.ptr());
    }
    pyclass::rethrow();
}

nb::object items_fn(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object parsed = call_method(p.self, n.to_dict, {});
    return call_method(parsed, n.items, {});
}

// ------------------------------------------------------------ construction

PYCLASS_PARAMS(InitFn, "self, file: File, encoding: str = \"utf-8\"", self, file, encoding);

nb::object init_fn(Function&, Args a) {
    const InitFn p(a);
    setattr(p.self, n._file, p.file);
    setattr(p.self, n._encoding, p.encoding);
    setattr(p.self, n._keys, nb::none());
    return nb::none();
}

PYCLASS_PARAMS(FromUrlFn, "cls, url: str, encoding: str = \"utf-8\"", cls, url, encoding);

nb::object from_url_fn(Function& fn, Args a) {
    const FromUrlFn p(a);
    nb::object File = G(fn, n.File);
    nb::object remote = call_method(File, n.from_url, {p.url.ptr()});
    nb::object local = call_method(remote, n.copy, {});
    return pyclass::call(p.cls, {local.ptr(), p.encoding.ptr()});
}

PYCLASS_PARAMS(FromDictFn, "cls, d: dict, encoding: str = \"utf-8\"", cls, d, encoding);

nb::object from_dict_fn(Function& fn, Args a) {
    const FromDictFn p(a);
    nb::object json = G(fn, n.json);
    nb::object text = call_method(json, n.dumps, {p.d.ptr()});
    nb::object data = call_method(text, n.encode, {p.encoding.ptr()});
    nb::object File = G(fn, n.File);
    nb::object file = call_method(File, n.from_data, {data.ptr()});
    return pyclass::call(p.cls, {file.ptr(), p.encoding.ptr()});
}

nb::object encoding_fn(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return getattr(p.self, n._encoding);
}

const char* const kDoc =
    "Class that can be used in ExternalProgram.execute to save the _result_content, so that it can be handled\n"
    "as a dict (backward compatibility), or streamed, to cope with large files.\n\n"
    "As a dict, the whole file is parsed with the standard JSON parser when a value is asked for;\n"
    "``keys()`` and ``in`` only scan the file for its top-level keys. As a stream,\n"
    ":meth:`stream_dict_value` and :meth:`get_value_as_file` read one string value piece by piece,\n"
    "so neither the value nor the file is ever held in memory.";

const char* const kStreamDoc =
    "Stream the string value of `key` in text chunks, without loading it in memory.\n\n"
    "The key and its value are assumed to stand in double quotes as JSON writes them: this only\n"
    "works for a value of type str that contains no double-quote character (a value with an\n"
    "escaped double quote is cut at that quote). The first occurrence of the key in the file wins.\n\n"
    ":param key: key of the value.\n"
    ":param buffer_size: number of characters that is returned in a single iterator next call.\n"
    "    A character that a chunk boundary would cut is completed in its chunk, so with a\n"
    "    multi-byte encoding a chunk may be a few characters shorter; ASCII chunks are exact.\n"
    ":raises ValueError: the key or the value's quotes cannot be found (on the first ``next()``).";

const char* const kValueAsFileDoc =
    "Return the key value as a file without loading the content in memory.\n\n"
    ":param key: key of the value.\n"
    ":param base64_decode: decode the value with base64 before returning it.\n"
    ":param decompress: decompress AND base64-decode the value before returning it.\n"
    ":returns: a new File, or None (with an error logged) when the key is missing or the value\n"
    "    cannot be decoded.\n"
    ":raises zlib.error: the compressed data is corrupt, truncated, or followed by other data.";

const char* const kBetweenDoc =
    "Stream the raw content of `file` between `string_from` and the next `string_to`.\n\n"
    "The stream starts just after the first `string_from` at or after `start` and ends before the\n"
    "next `string_to`, or at the end of the file when `string_to` is empty or None. Nothing is\n"
    "read before the first ``next()``.\n\n"
    ":raises ValueError: a marker cannot be found.";

const char* const kFindDoc =
    "Find the position of the (first occurrence of the literal) word within the file.\n\n"
    "The file is read in buffers of `buffer_size`, each overlapping the previous one so that a\n"
    "word cut by a buffer boundary is seen whole. The returned position is absolute: the start\n"
    "position is not subtracted from it.\n\n"
    ":returns: the offset of the word in the file, or -1 if it is not there.\n"
    ":raises ValueError: `buffer_size` is shorter than the word.";

}  // namespace

void build_streamed_dict(nb::module_& m) {
    init_names();
    pyclass::ClassBuilder cls(m, "_StreamedDict", {}, kDoc);
    cls.def(
           {"__init__", init_fn, InitFn::signature, "Keep `file` (a JSON result file) and the `encoding` of its text."})
        .def_classmethod({"from_url", from_url_fn, FromUrlFn::signature,
                          "A streamed dict over a local copy of the file at `url`.", "'_StreamedDict'"})
        .def_classmethod({"from_dict", from_dict_fn, FromDictFn::signature, " Mainly for testing. ", "'_StreamedDict'"})
        .def_property("encoding", encoding_fn, "Text encoding of the file.")
        .def({"keys", keys_fn, pyclass::SelfOnly::signature, "The keys of the file (found once, then kept).",
              "KeysView[str]"})
        .def({"__contains__", contains_fn, ContainsFn::signature, "Whether `item` is a key of the file.", "bool"})
        .def({"__getitem__", getitem_fn, GetitemFn::signature, "The value of `item`, parsed from the file.", "Any"})
        .def(
            {"get", get_fn, GetFn::signature, "The value of `key`, or `default` when the file has no such key.", "Any"})
        .def({"items", items_fn, pyclass::SelfOnly::signature, "The items of the whole file, freshly parsed.",
              "ItemsView[str, Any]"})
        .def({"to_dict", to_dict_fn, pyclass::SelfOnly::signature, "The whole file parsed (again on every call).",
              "dict"})
        .def({"stream_dict_value", stream_dict_value_fn, StreamDictValueFn::signature, kStreamDoc, "Iterator[str]"})
        .def(
            {"get_value_as_file", get_value_as_file_fn, GetValueAsFileFn::signature, kValueAsFileDoc, "Optional[File]"})
        .def_classmethod({"_stream_between_strings", stream_between_strings_fn, StreamBetweenStringsFn::signature,
                          kBetweenDoc, "Iterator[AnyStr]"})
        .def_staticmethod(
            {"_find_word_position", find_word_position_fn, FindWordPositionFn::signature, kFindDoc, "int"});
    nb::object type = cls.finish();
    // keys() scans the file itself only while to_dict is this class's own.
    nb::object ns = getattr(type, pyclass::intern("__dict__"));
    nb::object keys_f = check(PyObject_GetItem(ns.ptr(), n.keys));
    nb::object to_dict_f = check(PyObject_GetItem(ns.ptr(), n.to_dict));
    pyclass::set_closure(keys_f, to_dict_f);
    // get_value_as_file reads in one pass only while the scanning methods are these.
    nb::object stream_f = check(PyObject_GetItem(ns.ptr(), n.stream_dict_value));
    nb::object find_f = getattr(check(PyObject_GetItem(ns.ptr(), n._find_word_position)), pyclass::intern("__func__"));
    nb::object between_f =
        getattr(check(PyObject_GetItem(ns.ptr(), n._stream_between_strings)), pyclass::intern("__func__"));
    nb::object originals = check(PyTuple_Pack(3, stream_f.ptr(), find_f.ptr(), between_f.ptr()));
    pyclass::set_closure(check(PyObject_GetItem(ns.ptr(), pyclass::intern("get_value_as_file"))), originals);
}

}  // namespace offload
