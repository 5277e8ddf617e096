#include "objects/class_methods.h"

namespace keyward {

PyMethodDef encrypt_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef decrypt_mixin_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
