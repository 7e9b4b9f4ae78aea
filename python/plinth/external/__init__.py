"""Integrations with external engineering programs that run on platform workers."""
