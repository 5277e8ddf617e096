// What keyward knows of the companion's `AttributeMapper` as imported, so that the common case
// (a mapper of that class, with its default handlers) skips Python code whose result is known.
#ifndef KEYWARD_DEFAULT_MAPPER_H
#define KEYWARD_DEFAULT_MAPPER_H

#include "keyward/pyhelpers.h"

namespace keyward {

// Records the mapper class and the default handlers of `keyward.attributes`. 0 or -1.
int setup_default_mapper(PyObject *attributes_module) noexcept;

// `mapper_class()`: when it is the imported AttributeMapper with its own `__init__` and the
// default `__new__`, the instance is made and given the default table directly, as that
// `__init__` does; otherwise the class is called.
PyObject *new_attribute_mapper(PyObject *mapper_class) noexcept;

// Whether `mapper.unpack_attributes(type, raw)` is, for a given type, the default decoding of
// an object class (a CK_ULONG read as an ObjectClass value), of a CK_BBOOL flag or of UTF-8
// text: the mapper is of the imported AttributeMapper class, its method is the class's own,
// and its table holds the default handler for that type. The mapper is checked once; each type
// when asked, as a handler may be registered for any of them at any moment. False also when
// this cannot be told; never raises.
class DefaultDecoding {
public:
    explicit DefaultDecoding(PyObject *mapper) noexcept;
    ~DefaultDecoding();
    DefaultDecoding(const DefaultDecoding &) = delete;
    DefaultDecoding &operator=(const DefaultDecoding &) = delete;

    bool object_class(CK_ATTRIBUTE_TYPE type) const noexcept;
    bool flag(CK_ATTRIBUTE_TYPE type) const noexcept;
    bool text(CK_ATTRIBUTE_TYPE type) const noexcept;

private:
    bool has_handler(CK_ATTRIBUTE_TYPE type, PyObject *handler) const noexcept;
    PyObject *table_ = nullptr;  // the mapper's handler table, when the mapper qualifies
};

}  // namespace keyward

#endif  // KEYWARD_DEFAULT_MAPPER_H
