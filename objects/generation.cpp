#include "objects/class_methods.h"

namespace keyward {

PyMethodDef generate_with_parameters_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace keyward
