// Slot and token discovery: the methods of `lib` that list slots and find tokens.
#ifndef KEYWARD_DISCOVERY_H
#define KEYWARD_DISCOVERY_H

#include "provider/lib.h"

namespace keyward {

// Entry point for lib.get_slots, using the fast-call convention: positional values come in
// args[0..nargs), and keyword names come in kwnames with their values placed after the
// positionals. It returns a new reference, or null with a Python exception set. The method table
// reaches it only through in_critical_section.
PyObject *discovery_get_slots(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept;
// Entry point for lib.get_tokens: the filters token_label, token_serial, token_flags, slot_flags
// and mechanisms may be given by position or by keyword. It follows the same calling and error
// convention as discovery_get_slots.
PyObject *discovery_get_tokens(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept;
// Entry point for lib.get_token: the same five filters as get_tokens, but keyword-only (the `*` in
// its text signature), and it yields a single token.
PyObject *discovery_get_token(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept;
// Entry point for lib.wait_for_slot_event: with `blocking` true (the default) it waits for an
// event; with it false it raises NoEvent at once when none is pending. On an event it returns the
// Slot that the event happened in.
PyObject *discovery_wait_for_slot_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) noexcept;

}  // namespace keyward

// Entries of lib's method table (get_slots, get_tokens, get_token, wait_for_slot_event), each
// with its trailing comma.
#define KEYWARD_DISCOVERY_METHODS                                                                  \
    {"get_slots",                                                                                  \
     ::keyward::method_cast(::keyward::in_critical_section<::keyward::discovery_get_slots>),       \
     METH_FASTCALL | METH_KEYWORDS,                                                                \
     "get_slots($self, token_present=False)\n--\n\nGet all slots."},                               \
        {"get_tokens",                                                                             \
         ::keyward::method_cast(::keyward::in_critical_section<::keyward::discovery_get_tokens>),  \
         METH_FASTCALL | METH_KEYWORDS,                                                            \
         "get_tokens($self, token_label=None, token_serial=None, token_flags=None, "               \
         "slot_flags=None, mechanisms=None)\n--\n\n"                                               \
         "Search for a token matching the parameters."},                                           \
        {"get_token",                                                                              \
         ::keyward::method_cast(::keyward::in_critical_section<::keyward::discovery_get_token>),   \
         METH_FASTCALL | METH_KEYWORDS,                                                            \
         "get_token($self, *, token_label=None, token_serial=None, token_flags=None, "             \
         "slot_flags=None, mechanisms=None)\n--\n\n"                                               \
         "Get a single token."},                                                                   \
        {"wait_for_slot_event",                                                                    \
         ::keyward::method_cast(                                                                   \
             ::keyward::in_critical_section<::keyward::discovery_wait_for_slot_event>),            \
         METH_FASTCALL | METH_KEYWORDS,                                                            \
         "wait_for_slot_event($self, blocking=True)\n--\n\n"                                       \
         "Wait for a slot event (a token inserted or removed) and return the Slot it happened in." \
         " With `blocking` false, raise NoEvent at once when no event is pending."},

#endif  // KEYWARD_DISCOVERY_H
