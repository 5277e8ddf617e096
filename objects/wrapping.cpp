#include "objects/class_methods.h"

namespace keyward {

PyMethodDef wrap_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef unwrap_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef derive_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
