#include "objects/class_methods.h"

namespace keyward {

PyMethodDef sign_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef verify_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
