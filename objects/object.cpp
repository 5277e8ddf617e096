#include "objects/class_methods.h"

namespace keyward {

PyMethodDef object_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef object_getset[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace keyward
