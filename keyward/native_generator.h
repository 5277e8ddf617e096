// Generators written in C++. A GeneratorBody is a small state machine whose `resume` runs the
// body on from where it last stopped; NativeGenerator gives it the generator protocol (iteration,
// send, throw, close, and closing when an unfinished generator is dropped).
#ifndef KEYWARD_NATIVE_GENERATOR_H
#define KEYWARD_NATIVE_GENERATOR_H

#include "keyward/pyhelpers.h"

#include <memory>
#include <new>

namespace keyward {

class GeneratorBody {
public:
    virtual ~GeneratorBody() = default;
    // Continues the body. `sent` is the value given to send() (None for next()); when `thrown`
    // is true an exception is pending (thrown in at the suspended yield) which the body handles
    // or lets through. Returns a new reference to the next value, or null: with an exception set
    // the body raised, with none set it returned. Either way it is then finished.
    virtual PyObject *resume(PyObject *sent, bool thrown) noexcept = 0;
    virtual int traverse(visitproc, void *) noexcept { return 0; }
    virtual void clear() noexcept {}
};

// A new generator running `body`, which it owns from then on (a null body, from an allocation
// that failed, raises MemoryError). `name` is its __name__ / __qualname__.
PyObject *make_native_generator(std::unique_ptr<GeneratorBody> body, const char *name) noexcept;

// A new generator named `name` running a `Body` made from `args`.
template <typename Body, typename... Args>
PyObject *make_generator(const char *name, Args &&...args) noexcept {
    return make_native_generator(
        std::unique_ptr<GeneratorBody>(new (std::nothrow) Body(std::forward<Args>(args)...)), name);
}

// One step of `yield from inner` inside a body, `inner` being the iterator of the delegated-to
// object (PyObject_GetIter): forwards the value sent or the exception thrown in, as Python does
// (an iterator without `throw` or `close` lets the exception through). Returns the inner
// iterator's next value; or null with `*finished` set and no exception when it is exhausted; or
// null with an exception.
PyObject *delegate_step(PyObject *inner, PyObject *sent, bool thrown, bool *finished) noexcept;

int setup_native_generator() noexcept;

}  // namespace keyward

#endif  // KEYWARD_NATIVE_GENERATOR_H
