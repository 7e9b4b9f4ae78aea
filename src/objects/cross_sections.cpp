// Cross-sections (parametric and made of polygonal components) and their
// reinforcement: bars, stirrups and the reinforced cross-section that holds
// them, with the methods that create components, bars, bar layers and stirrups.
#include "objects.hpp"

namespace objects {

using pyclass::check;

namespace {

// Defines the Python classes for cross-sections and their reinforcement: parametric and
// polygon-component sections, the single components, longitudinal bars, stirrups, and the
// reinforced cross-section that collects bars and stirrups. build_cross_sections resolves the name
// tables, checks two of them against their signatures and builds each class through
// pyclass::ClassBuilder. The container classes start with their own lists and grow through create_
// methods. These methods turn a material into a reference with material_reference, build the child
// through call_global or construct, and append it, while the matching getters return copies of the
// lists. The _serialize methods write a FieldList of stored attributes; bars start their own
// dictionary through root_dict.
const char* const kSerializeDoc = "Return the dictionary of this object's input keys.";

// Both are interned in build_cross_sections and passed to material_reference, the concrete name
// for components and the reinforcement name for bars, layers and stirrups; they stay null until
// the module is built.
PyObject* s_mat_concrete = nullptr;       // "MatConcrete"
PyObject* s_mat_reinforcement = nullptr;  // "MatReinforcement"

// self.<list_attr>.append(item)
void append_to(PyObject* self, PyObject* list_attr, PyObject* item) {
    // An exact list uses the C append; a subclass or any other holder has its own append method
    // called, so an override still sees each item.
    nb::object target = pyclass::getattr(self, list_attr);
    if (PyList_CheckExact(target.ptr()))
        check(PyList_Append(target.ptr(), item));
    else
        pyclass::call_method(target, names::append, {item});
}

// A new list made from `items` when it is truthy, otherwise a new empty list.
nb::object list_or_empty(PyObject* items) {
    // Because the items are copied, later changes to the caller's list do not reach the stored
    // one, and bars=None and bars=[] end up the same.
    if (!pyclass::truthy(items)) return check(PyList_New(0));
    return new_list(items);
}

// Accepts float and int instances, subclasses included, so True also passes; the int test runs
// only when the float test returns 0, and an error from either test is raised again.
bool is_number(PyObject* x) {
    int r = PyObject_IsInstance(x, reinterpret_cast<PyObject*>(&PyFloat_Type));
    if (r == 0) r = PyObject_IsInstance(x, reinterpret_cast<PyObject*>(&PyLong_Type));
    if (r < 0) pyclass::rethrow();
    return r != 0;
}

// ---------------------------------------------------------------- CrossSection

FieldList cross_section_fields{{"_name", "name"}};

PYCLASS_PARAMS(CrossSectionInit, "self, id_: int, name: str", self, id_, name);

// id_ goes to base_init; the name is stored by this class under _name, which is the one attribute
// in cross_section_fields.
nb::object cross_section_init(Function& fn, Args a) {
    const CrossSectionInit p(a);
    base_init(fn, p.self, {p.id_.ptr()});
    pyclass::setattr(p.self, names::_name, p.name);
    return nb::none();
}

nb::object cross_section_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, cross_section_fields);
}

// CrossSectionParameter
NameList parameter_attrs{"_cross_section_type", "_material", "_parameters"};
FieldList parameter_fields{{"_cross_section_type", "cross_section_type"},
                           {"_material", "material"},
                           {"_parameters", "parameters"}};

// The named dimensions arrive through **parameters, so each further keyword becomes one entry of
// the stored dict; for example, width=0.3, height=0.5 gives {'width': 0.3, 'height': 0.5}.
PYCLASS_PARAMS(ParameterInit,
               "self, id_: int, name: str, cross_section_type: CrossSectionType, material: _ReferenceElement, "
               "**parameters",
               self, id_, name, cross_section_type, material, parameters);

nb::object parameter_init(Function& fn, Args a) {
    const ParameterInit p(a);
    // id_ and name are both passed to base_init, matching the parameters of CrossSectionInit; this
    // class stores only the three values that follow them.
    base_init(fn, p.self, {p.id_.ptr(), p.name.ptr()});
    // **parameters arrives as the fresh dict of the further keyword arguments.
    store(p.self, parameter_attrs, a, ParameterInit::slot_of("cross_section_type"));
    return nb::none();
}

nb::object parameter_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, parameter_fields);
}

// CrossSectionComponent
FieldList component_fields{{"_components", "components"}};

PYCLASS_PARAMS(ComponentInit, "self, id_: int, name: str", self, id_, name);

// Every component section starts with a new empty _components list; components cannot be passed to
// the constructor and are added only through create_component.
nb::object component_init(Function& fn, Args a) {
    const ComponentInit p(a);
    base_init(fn, p.self, {p.id_.ptr(), p.name.ptr()});
    pyclass::setattr(p.self, names::_components, check(PyList_New(0)));
    return nb::none();
}

nb::object component_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, component_fields);
}

PYCLASS_PARAMS(CreateComponent,
               "self, outline: Sequence[Tuple[float, float]], material: MatConcrete, *, "
               "openings: Sequence[Sequence[Tuple[float, float]]] = None",
               self, outline, material, openings);

nb::object create_component(Function& fn, Args a) {
    const CreateComponent p(a);
    PyObject* self = p.self;
    // The material is converted first, so a rejected material raises before anything is counted or
    // appended.
    nb::object reference = material_reference(fn, p.material, s_mat_concrete);
    nb::object held = pyclass::getattr(self, names::_components);
    Py_ssize_t count = PyObject_Size(held.ptr());
    if (count < 0) pyclass::rethrow();
    // The new component's id_ is its 1-based position, provided components are only added here:
    // with two components already held, the next one gets 3.
    nb::object number = check(PyLong_FromSsize_t(count + 1));
    nb::object component =
        call_global(fn, names::_CssComponent, {number.ptr(), reference.ptr(), p.outline.ptr(), p.openings.ptr()});
    append_to(self, names::_components, component.ptr());
    return nb::none();
}

// ---------------------------------------------------------------- _CssComponent

FieldList css_fields{{"_material", "material"}, {"_outline", "outline"}, {"_openings", "openings"}};

// Uses len(), so an object without a length raises through rethrow; three points are accepted and
// two are rejected.
bool shorter_than_three(PyObject* points) {
    Py_ssize_t n = PyObject_Size(points);
    if (n < 0) pyclass::rethrow();
    return n < 3;
}

PYCLASS_PARAMS(CssInit,
               "self, id_: int, material: _ReferenceElement, outline: Sequence[Tuple[float, float]], "
               "openings: Optional[Sequence[Sequence[Tuple[float, float]]]]",
               self, id_, material, outline, openings);

nb::object css_init(Function& fn, Args a) {
    const CssInit p(a);
    PyObject *self = p.self, *material = p.material, *outline = p.outline, *openings = p.openings;
    base_init(fn, self, {p.id_.ptr()});
    // Both checks come after base_init, but the three attributes are set only once both pass, so a
    // rejected polygon leaves none of them on self.
    if (shorter_than_three(outline))
        pyclass::raise(PyExc_ValueError,
                       "'outline' of subcomponent of CrossSectionComponent should have at least three points");
    // If openings is None or an empty sequence, the loop is skipped entirely.
    if (pyclass::truthy(openings)) {
        nb::object it = check(PyObject_GetIter(openings));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object opening = nb::steal(item);
            if (shorter_than_three(opening.ptr()))
                pyclass::raise(PyExc_ValueError,
                               "'openings' of subcomponent of CrossSectionComponent should have at least three points");
        }
        // Tells an error during iteration apart from the normal end of the openings.
        if (PyErr_Occurred()) pyclass::rethrow();
    }
    pyclass::setattr(self, names::_material, material);
    // outline and openings are stored as given, not copied, unlike the lists that the container
    // classes hold.
    pyclass::setattr(self, names::_outline, outline);
    pyclass::setattr(self, names::_openings, openings);
    return nb::none();
}

nb::object css_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, css_fields);
}

// ---------------------------------------------------------------- ReinforcedBar

NameList bar_attrs{"_coordinates", "_diameter", "_material"};
FieldList bar_fields{{"_coordinates", "coordinates"}, {"_diameter", "diameter"}, {"_material", "material"}};

// coordinates, diameter and material are stored by position through bar_attrs, which
// build_cross_sections checks against this signature starting at the coordinates slot.
PYCLASS_PARAMS(BarInit, "self, coordinates: Tuple[float, float], diameter: float, material: _ReferenceElement", self,
               coordinates, diameter, material);

nb::object bar_init(Function& fn, Args a) {
    const BarInit p(a);
    base_init(fn, p.self, {});
    store(p.self, bar_attrs, a, BarInit::slot_of("coordinates"));
    return nb::none();
}

// Starts a new dictionary: a bar has no identity.
nb::object bar_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object d = root_dict((Py_ssize_t)bar_fields.size());
    bar_fields.write(fn, p.self, d.ptr());
    return d;
}

nb::object bar_coordinates(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return pyclass::getattr(p.self, names::_coordinates);
}
nb::object bar_diameter(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return pyclass::getattr(p.self, names::_diameter);
}
// Shared by ReinforcedBar and Stirrup: both hold a reference under _material, and its id is read
// at every access.
nb::object material_id(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return pyclass::getattr(pyclass::getattr(p.self, names::_material), names::id);
}

// ---------------------------------------------------------------- Stirrup

FieldList stirrup_fields{{"_points", "points"},
                         {"diameter", "diameter"},
                         {"_material", "material"},
                         {"distance", "distance"},
                         {"_shear_check", "shear_check", Presence::if_set},
                         {"_torsion_check", "torsion_check", Presence::if_set},
                         {"_mandrel_diameter_factor", "mandrel_diameter_factor", Presence::if_set},
                         {"_anchorage_length", "anchorage_length", Presence::if_set}};

// The order matches the array built in stirrup_init, not the signature; distance sits between
// material and shear_check there, so these five are not consecutive slots and get an explicit
// array instead of a check_slot_names check.
NameList stirrup_flag_attrs{"_material", "_shear_check", "_torsion_check", "_mandrel_diameter_factor",
                            "_anchorage_length"};

// Each entry of points is a point or a pair of points; the last four arguments default to None,
// which the getters below turn into defaults.
PYCLASS_PARAMS(StirrupInit,
               "self, points: Sequence[Union[Tuple[float, float], Tuple[Tuple[float, float], Tuple[float, float]]]], "
               "diameter: float, material: _ReferenceElement, distance: float, shear_check: bool = None, "
               "torsion_check: bool = None, mandrel_diameter_factor: float = None, anchorage_length: float = None",
               self, points, diameter, material, distance, shear_check, torsion_check, mandrel_diameter_factor,
               anchorage_length);

nb::object stirrup_init(Function& fn, Args a) {
    const StirrupInit p(a);
    PyObject* self = p.self;
    base_init(fn, self, {});
    // The first entry must be a point (y, z), the start of the stirrup, not a
    // pair of points: points[0][0], indexed as given (so `points` must support
    // indexing, and an empty one raises the IndexError of indexing).
    nb::object zero = nb::int_(0);
    nb::object first = check(PyObject_GetItem(p.points, zero.ptr()));
    nb::object first_y = check(PyObject_GetItem(first.ptr(), zero.ptr()));
    // A first coordinate that is an int or a float passes, so [(0, 0), ((1, 0), (1, 1))] is
    // accepted, while a first entry ((0, 0), (1, 0)) fails because its [0] is a tuple.
    if (!is_number(first_y.ptr()))
        pyclass::raise(PyExc_ValueError,
                       "First entry of 'points' is the start-point and must be of type Tuple[float, float].");
    // The points are copied only after the check passes, so the stored list does not depend on the
    // caller's sequence.
    nb::object points = new_list(p.points);
    pyclass::setattr(self, names::_points, points);
    // diameter and distance are stored without an underscore, matching their attribute names in
    // stirrup_fields.
    pyclass::setattr(self, names::diameter, p.diameter);
    pyclass::setattr(self, names::distance, p.distance);
    PyObject* rest[] = {p.material.ptr(), p.shear_check.ptr(), p.torsion_check.ptr(), p.mandrel_diameter_factor.ptr(),
                        p.anchorage_length.ptr()};
    // A start of 0 pairs stirrup_flag_attrs[i] with rest[i]; reordering only one of the two would
    // store values under the wrong names.
    store(self, stirrup_flag_attrs, rest, 0);
    return nb::none();
}

nb::object stirrup_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, stirrup_fields);
}

// Returns a copy, so callers cannot change the stirrup's points through the result.
nb::object stirrup_points(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object held = pyclass::getattr(p.self, names::_points);
    return new_list(held.ptr());
}

// The stored value when it is truthy, otherwise `fallback`.
nb::object or_default(PyObject* self, PyObject* attr, nb::object fallback) {
    // Tests truthiness rather than None, so a stored False, 0 or 0.0 also gives the fallback; for
    // example, mandrel_diameter_factor=0 reads back as 1.0.
    nb::object v = pyclass::getattr(self, attr);
    return pyclass::truthy(v) ? v : fallback;
}
nb::object stirrup_shear_check(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return or_default(p.self, names::_shear_check, nb::bool_(false));
}
nb::object stirrup_torsion_check(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return or_default(p.self, names::_torsion_check, nb::bool_(false));
}
nb::object stirrup_mandrel(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return or_default(p.self, names::_mandrel_diameter_factor, nb::float_(1.0));
}
nb::object stirrup_anchorage(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return or_default(p.self, names::_anchorage_length, nb::float_(0.0));
}

// ---------------------------------------------------------------- ReinforcedCrossSection

FieldList reinforced_fields{{"_name", "name"},
                            {"_cross_section", "cross_section"},
                            {"_bars", "bars", Presence::if_truthy},
                            {"_stirrups", "stirrups", Presence::if_truthy}};

// bars and stirrups default to None and are stored as new lists through list_or_empty.
PYCLASS_PARAMS(ReinforcedInit,
               "self, id_: int, name: str, cross_section: _ReferenceElement, bars: List[ReinforcedBar] = None, "
               "stirrups: List[Stirrup] = None",
               self, id_, name, cross_section, bars, stirrups);

nb::object reinforced_init(Function& fn, Args a) {
    const ReinforcedInit p(a);
    PyObject* self = p.self;
    base_init(fn, self, {p.id_.ptr()});
    pyclass::setattr(self, names::_name, p.name);
    pyclass::setattr(self, names::_cross_section, p.cross_section);
    pyclass::setattr(self, names::_bars, list_or_empty(p.bars));
    pyclass::setattr(self, names::_stirrups, list_or_empty(p.stirrups));
    return nb::none();
}

nb::object reinforced_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, reinforced_fields);
}

// Both getters return copies; create_bar, create_bar_layer and create_stirrup are how the held
// lists change.
nb::object reinforced_bars(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return new_list(pyclass::getattr(p.self, names::_bars).ptr());
}
nb::object reinforced_stirrups(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return new_list(pyclass::getattr(p.self, names::_stirrups).ptr());
}

PYCLASS_PARAMS(CreateBar, "self, coordinates: Tuple[float, float], diameter: float, material: MatReinforcement", self,
               coordinates, diameter, material);

nb::object create_bar(Function& fn, Args a) {
    const CreateBar p(a);
    nb::object reference = material_reference(fn, p.material, s_mat_reinforcement);
    // The reference is made before the bar, and ReinforcedBar receives its three arguments by
    // position, in the order of BarInit.
    nb::object bar = call_global(fn, names::ReinforcedBar, {p.coordinates.ptr(), p.diameter.ptr(), reference.ptr()});
    append_to(p.self, names::_bars, bar.ptr());
    return nb::none();
}

PYCLASS_PARAMS(CreateBarLayer,
               "self, *, origin: Tuple[float, float], diameter: float, material: MatReinforcement, "
               "number_of_bars: int, delta_y: float = None, delta_z: float = None",
               self, origin, diameter, material, number_of_bars, delta_y, delta_z);

nb::object create_bar_layer(Function& fn, Args a) {
    const CreateBarLayer p(a);
    PyObject *self = p.self, *origin = p.origin, *diameter = p.diameter, *material = p.material,
             *number_of_bars = p.number_of_bars, *delta_y = p.delta_y, *delta_z = p.delta_z;
    nb::object two = nb::int_(2);
    // Checks come first: 0 or 1 bars raises ValueError, and a value that cannot be compared with 2
    // raises the comparison's own error.
    int few = PyObject_RichCompareBool(number_of_bars, two.ptr(), Py_LT);
    if (few < 0) pyclass::rethrow();
    if (few) pyclass::raise(PyExc_ValueError, "'number_of_bars' should be > 1");
    // One offset may be None, in which case its step is 0.0; both None is rejected.
    if (delta_y == Py_None && delta_z == Py_None)
        pyclass::raise(PyExc_ValueError, "Either 'delta_y' or 'delta_z' should be defined");

    // One reference shared by every bar of the layer.
    nb::object reference = material_reference(fn, material, s_mat_reinforcement);
    nb::object one = nb::int_(1);
    // A layer of n bars has n - 1 gaps, so each step is the offset divided by (n - 1); with
    // number_of_bars=4 and delta_y=300, step_y is 100.0.
    nb::object intervals = check(PyNumber_Subtract(number_of_bars, one.ptr()));
    nb::object step_y = delta_y == Py_None ? nb::object(nb::float_(0.0))
                                           : check(PyNumber_TrueDivide(delta_y, intervals.ptr()));
    nb::object step_z = delta_z == Py_None ? nb::object(nb::float_(0.0))
                                           : check(PyNumber_TrueDivide(delta_z, intervals.ptr()));
    // number_of_bars must be an integer here; a float such as 4.0 passes the comparison above but
    // raises TypeError in PyNumber_Index, before any bar is built.
    nb::object count_obj = check(PyNumber_Index(number_of_bars));
    Py_ssize_t count = PyLong_AsSsize_t(count_obj.ptr());
    if (count == -1 && PyErr_Occurred()) pyclass::rethrow();

    nb::object zero = nb::int_(0);
    // origin must support indexing with 0 and 1, which give y and z.
    nb::object y0 = check(PyObject_GetItem(origin, zero.ptr()));
    nb::object z0 = check(PyObject_GetItem(origin, one.ptr()));
    // The class is looked up once and reused for every bar.
    nb::object bar_class = pyclass::global(fn, names::ReinforcedBar);
    // The whole layer is built first and then added, so that a failure part
    // way leaves the section's bars as they were.
    nb::object layer = check(PyList_New(0));
    // Bar i sits at origin plus i times the step, so the example above with origin (0, 0) gives y
    // = 0.0, 100.0, 200.0, 300.0 and z = 0.0 throughout, with the last bar at origin plus the
    // offset.
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object index = check(PyLong_FromSsize_t(i));
        nb::object dy = check(PyNumber_Multiply(step_y.ptr(), index.ptr()));
        nb::object dz = check(PyNumber_Multiply(step_z.ptr(), index.ptr()));
        nb::object y = check(PyNumber_Add(y0.ptr(), dy.ptr()));
        nb::object z = check(PyNumber_Add(z0.ptr(), dz.ptr()));
        nb::object coordinates = check(PyTuple_Pack(2, y.ptr(), z.ptr()));
        PyObject* bar_args[] = {coordinates.ptr(), diameter, reference.ptr()};
        // Only positional arguments are passed (null keyword names), in the order of BarInit;
        // every bar shares the same diameter object and the same reference.
        nb::object bar = construct(bar_class.ptr(), bar_args, 3, nullptr);
        check(PyList_Append(layer.ptr(), bar.ptr()));
    }
    nb::object bars = pyclass::getattr(self, names::_bars);
    if (PyList_CheckExact(bars.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(bars.ptr());
        // Inserting the layer as a slice at the end extends the list in one step.
        check(PyList_SetSlice(bars.ptr(), n, n, layer.ptr()));
    } else {
        // Any other holder (a list subclass, say) is given each bar through its
        // own append, one bar at a time, as for a single bar.
        for (Py_ssize_t i = 0; i < count; ++i)
            pyclass::call_method(bars, names::append, {PyList_GET_ITEM(layer.ptr(), i)});
    }
    return nb::none();
}

PYCLASS_PARAMS(CreateStirrup,
               "self, points, diameter: float, material: MatReinforcement, distance: float, shear_check: bool = None, "
               "torsion_check: bool = None, mandrel_diameter_factor: float = None, anchorage_length: float = None",
               self, points, diameter, material, distance, shear_check, torsion_check, mandrel_diameter_factor,
               anchorage_length);

nb::object create_stirrup(Function& fn, Args a) {
    const CreateStirrup p(a);
    nb::object reference = material_reference(fn, p.material, s_mat_reinforcement);
    // All eight values are passed by position in the order of StirrupInit; Stirrup's own
    // first-point check raises before append_to, so a rejected stirrup is never added.
    nb::object stirrup =
        call_global(fn, names::Stirrup,
                    {p.points.ptr(), p.diameter.ptr(), reference.ptr(), p.distance.ptr(), p.shear_check.ptr(),
                     p.torsion_check.ptr(), p.mandrel_diameter_factor.ptr(), p.anchorage_length.ptr()});
    append_to(p.self, names::_stirrups, stirrup.ptr());
    return nb::none();
}

}  // namespace

// Must run before any method of these classes: it interns the material class names, resolves the
// tables and checks parameter_attrs and bar_attrs against their signatures, so an order or
// spelling mismatch fails when the module is built; stirrup_flag_attrs is paired with its array by
// hand.
void build_cross_sections(nb::module_& m) {
    nb::object property = pyclass::builtin("property");
    s_mat_concrete = pyclass::intern("MatConcrete");
    s_mat_reinforcement = pyclass::intern("MatReinforcement");
    for (NameList* l : {&parameter_attrs, &bar_attrs, &stirrup_flag_attrs}) l->resolve();
    pyclass::check_slot_names("CrossSectionParameter.__init__", ParameterInit::signature,
                              ParameterInit::slot_of("cross_section_type"), parameter_attrs);
    pyclass::check_slot_names("ReinforcedBar.__init__", BarInit::signature, BarInit::slot_of("coordinates"), bar_attrs);
    for (FieldList* l : {&cross_section_fields, &parameter_fields, &component_fields, &css_fields, &bar_fields,
                         &stirrup_fields, &reinforced_fields})
        l->resolve();
    nb::object element = cls(m, "_OpenElementId");
    nb::object open_object = cls(m, "_OpenObject");

    pyclass::ClassBuilder cross_section(m, "CrossSection", {element, m.attr("ABC")},
                                        " Abstract base class of all cross-sections. ");
    cross_section.def_abstract({"__init__", cross_section_init, CrossSectionInit::signature, nullptr})
        .def({"_serialize", cross_section_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    // The abstract base has to be finished before CrossSectionParameter and CrossSectionComponent
    // take it as their base.
    nb::object cross_section_cls = cross_section.finish();
    bind_methods(cross_section_cls);

    pyclass::ClassBuilder parameter(
        m, "CrossSectionParameter", {cross_section_cls},
        "A parametric cross-section: a shape code of the checker with its named dimensions, given as\n"
        "further keyword arguments.");
    parameter.def({"__init__", parameter_init, ParameterInit::signature, nullptr})
        .def({"_serialize", parameter_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(parameter.finish());

    pyclass::ClassBuilder component(m, "CrossSectionComponent", {cross_section_cls},
                                    "A cross-section made of polygonal components, each of its own concrete.");
    component.def({"__init__", component_init, ComponentInit::signature, nullptr})
        .def({"create_component", create_component, CreateComponent::signature,
              "Add a component with the given outline (at least three points), concrete material and\n"
              "optional openings (each at least three points). Components are numbered 1, 2, 3, ...",
              "None"})
        .def({"_serialize", component_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(component.finish());

    // Built after CrossSectionComponent; create_component reaches this class through call_global
    // when it runs, not through the object built here.
    pyclass::ClassBuilder css(m, "_CssComponent", {element}, "One polygonal component of a CrossSectionComponent.");
    css.def({"__init__", css_init, CssInit::signature, nullptr})
        .def({"_serialize", css_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(css.finish());

    pyclass::ClassBuilder bar(m, "ReinforcedBar", {open_object}, "A longitudinal bar at coordinates (y, z).");
    bar.def({"__init__", bar_init, BarInit::signature, nullptr})
        .def_decorated(
            typed_getter("coordinates", bar_coordinates, "The coordinates (y, z) of the bar.", "Tuple[float, float]"),
            property)
        .def_decorated(typed_getter("diameter", bar_diameter, "The diameter of the bar.", "float"), property)
        .def_decorated(typed_getter("material_id", material_id, "The identity of the bar's material.", "int"), property)
        .def({"_serialize", bar_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(bar.finish());

    pyclass::ClassBuilder stirrup(m, "Stirrup", {open_object},
                                  "A stirrup through `points`; each entry is a point (y, z) or a pair of points,\n"
                                  "and the first entry is the start point.");
    // The option properties report defaults through or_default, while _serialize writes the stored
    // attributes directly.
    stirrup.def({"__init__", stirrup_init, StirrupInit::signature, nullptr})
        .def_property("points", stirrup_points, "A new list of the stirrup's points.")
        .def_property("material_id", material_id, "The identity of the stirrup's material.")
        .def_property("shear_check", stirrup_shear_check, "Whether the stirrup counts for shear (False if unset).")
        .def_property("torsion_check", stirrup_torsion_check,
                      "Whether the stirrup counts for torsion (False if unset).")
        .def_property("mandrel_diameter_factor", stirrup_mandrel, "The mandrel diameter factor (1.0 if unset).")
        .def_property("anchorage_length", stirrup_anchorage, "The anchorage length (0.0 if unset).")
        .def({"_serialize", stirrup_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(stirrup.finish());

    pyclass::ClassBuilder reinforced(m, "ReinforcedCrossSection", {element},
                                     "A cross-section with its longitudinal bars and stirrups.");
    reinforced.def({"__init__", reinforced_init, ReinforcedInit::signature, nullptr})
        .def_decorated(
            typed_getter("bars", reinforced_bars, "A new list of the section's bars.", "List[ReinforcedBar]"), property)
        .def_decorated(
            typed_getter("stirrups", reinforced_stirrups, "A new list of the section's stirrups.", "List[Stirrup]"),
            property)
        .def({"create_bar", create_bar, CreateBar::signature,
              "Add a bar of the given reinforcement material at coordinates (y, z)."})
        .def({"create_bar_layer", create_bar_layer, CreateBarLayer::signature,
              "Add `number_of_bars` (at least 2) equally spaced bars from `origin` to `origin` plus\n"
              "(`delta_y`, `delta_z`); at least one of the offsets must be given, the other counts as 0."})
        .def({"create_stirrup", create_stirrup, CreateStirrup::signature,
              "Add a stirrup of the given reinforcement material."})
        .def({"_serialize", reinforced_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(reinforced.finish());
}

}  // namespace objects
