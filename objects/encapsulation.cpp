#include "objects/class_methods.h"

namespace keyward {

PyMethodDef encapsulate_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef decapsulate_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
