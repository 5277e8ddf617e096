/*
 * Collects the Session methods provided by the operations code, the object search and three digest
 * entry points, in one table; every entry takes fast-call positional and keyword arguments.
 */
#include "operations/session_methods.h"

#include "operations/digest.h"
#include "operations/search.h"

namespace keyward {

// Each docstring opens with a text signature ended by "--" so Python can report the parameters;
// the all-null entry ends the table.
PyMethodDef session_operation_methods[] = {
    {"get_objects", method_cast(Session_get_objects), METH_FASTCALL | METH_KEYWORDS,
     "get_objects($self, /, attrs=None, batch_size=10)\n--\n\n"
     "Search for the objects whose attributes match `attrs` (all objects when it is empty or "
     "None) and yield them one by one.\n\n"
     "The search holds the session's lock until it ends: iterate to the end, or close the "
     "generator, before another thread can run an operation on this session."},
    {"_Session__digest_operation", method_cast(session_digest_operation),
     METH_FASTCALL | METH_KEYWORDS,
     "_Session__digest_operation($self, mechanism, mechanism_param)\n--\n\n"},
    {"_digest", method_cast(session_digest), METH_FASTCALL | METH_KEYWORDS,
     "_digest($self, data, mechanism=None, mechanism_param=None)\n--\n\n"},
    {"_digest_generator", method_cast(session_digest_generator), METH_FASTCALL | METH_KEYWORDS,
     "_digest_generator($self, data, mechanism=None, mechanism_param=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
