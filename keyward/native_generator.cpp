/*
 * Gives C++ GeneratorBody objects the Python generator protocol: next(), send(), throw() and
 * close() all go through run_body, which resumes the body and moves the state between created,
 * running, suspended and finished. throw() and close() first set the exception to deliver as the
 * pending error, then resume with `thrown` true so the body sees it at its yield. Dropping a
 * suspended generator closes it from tp_finalize before dealloc frees the body. delegate_step is
 * the helper bodies use to forward one step of `yield from` to an inner iterator.
 */
#include "keyward/native_generator.h"

namespace keyward {
namespace {

// created until the first resume; running while resume is on the stack; suspended after a yield;
// finished once resume returns null or a throw/close reaches a generator that never started.
enum class GeneratorState { created, suspended, running, finished };

struct NativeGenerator {
    PyObject_HEAD GeneratorBody *body;  // owned: deleted when the generator is cleared or freed
    // Owned str reference, shared by __name__, __qualname__ and repr.
    PyObject *name;
    GeneratorState state;
};

extern PyTypeObject NativeGenerator_Type;

// Only the type's own slots and methods call this, so `self` is always a NativeGenerator.
NativeGenerator *as_generator(PyObject *self) noexcept {
    return reinterpret_cast<NativeGenerator *>(self);
}

// Runs the body one step. A StopIteration escaping the body becomes RuntimeError, as for Python
// generators.
PyObject *run_body(NativeGenerator *self, PyObject *sent, bool thrown) noexcept {
    // A body that calls next/send on its own generator lands here, so a body is never re-entered
    // in the middle of a step.
    if (self->state == GeneratorState::running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    self->state = GeneratorState::running;
    // Holds a reference for the whole step, so the generator and its body outlive resume even if
    // the body drops the last outside reference.
    Ref keep_alive = Ref::borrow(reinterpret_cast<PyObject *>(self));
    PyObject *value = self->body->resume(sent, thrown);
    if (value != nullptr) {
        self->state = GeneratorState::suspended;
        return value;
    }
    self->state = GeneratorState::finished;
    // Only the body's own error is rewritten; with no error set (the body returned) this is false
    // and null goes up as it is.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *cause = take_error();
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *replacement = take_error();
        // `cause` is owned once by take_error; Py_NewRef adds a second reference so SetCause and
        // SetContext can each steal one.
        PyException_SetCause(replacement, Py_NewRef(cause));
        PyException_SetContext(replacement, cause);
        restore_error(replacement);
    }
    return nullptr;
}

PyObject *generator_iternext(PyObject *self) noexcept {
    NativeGenerator *generator = as_generator(self);
    // Null with no error set is the tp_iternext signal for exhaustion, so a finished generator
    // simply ends iteration.
    if (generator->state == GeneratorState::finished) return nullptr;
    return run_body(generator, Py_None, false);
}

PyObject *generator_send(PyObject *self, PyObject *value) noexcept {
    NativeGenerator *generator = as_generator(self);
    // Mirrors Python: the first resume has no yield to receive a value, so only None may start the
    // body.
    if (generator->state == GeneratorState::created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    if (generator->state == GeneratorState::finished) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *result = run_body(generator, value, false);
    // A body that returns leaves null with no error; send() must then raise StopIteration itself,
    // and the body's return value is not carried in it.
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

// Sets `exception` (an exception class or instance) as the pending error.
bool set_thrown(PyObject *type, PyObject *value, PyObject *traceback) noexcept {
    // Three accepted shapes: an exception class (with an optional value and traceback), an
    // exception instance alone, or anything else, which is a TypeError. True means the error is
    // now pending.
    if (PyExceptionClass_Check(type)) {
        Ref instance;
        if (value == nullptr || value == Py_None) {
            instance = Ref::steal(PyObject_CallNoArgs(type));
        } else {
            // As the interpreter normalises a thrown exception: `value` is used as it is only
            // when it is an exception of a subclass of `type`, otherwise `type(value)` is made.
            int is_instance = 0;
            if (PyExceptionInstance_Check(value)) {
                is_instance =
                    PyObject_IsSubclass(reinterpret_cast<PyObject *>(Py_TYPE(value)), type);
                if (is_instance < 0) return false;
            }
            instance =
                is_instance ? Ref::borrow(value) : Ref::steal(PyObject_CallOneArg(type, value));
        }
        if (!instance) return false;
        if (traceback != nullptr && traceback != Py_None &&
            PyException_SetTraceback(instance.get(), traceback) < 0) {
            return false;
        }
        PyErr_SetObject(type, instance.get());
        return true;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        // The instance's own class is used as the error type, so throw(err) raises exactly `err`.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(type)), type);
        return true;
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return false;
}

PyObject *throw_into(NativeGenerator *generator) noexcept {
    if (generator->state == GeneratorState::created ||
        generator->state == GeneratorState::finished) {
        // The body never ran (or has ended): the exception leaves at once.
        generator->state = GeneratorState::finished;
        // Returns null with the error from set_thrown still pending, so the thrown exception comes
        // straight out of throw().
        return nullptr;
    }
    return run_body(generator, Py_None, true);
}

PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    // throw(type), throw(type, value) and throw(type, value, tb) map onto set_thrown's three
    // arguments; missing ones are null.
    if (!set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr)) {
        return nullptr;
    }
    PyObject *result = throw_into(as_generator(self));
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

int close_generator(NativeGenerator *generator) noexcept {
    if (generator->state == GeneratorState::created ||
        generator->state == GeneratorState::finished) {
        generator->state = GeneratorState::finished;
        return 0;
    }
    // GeneratorExit is made pending before the resume so the body sees it as thrown in at its
    // yield.
    PyErr_SetNone(PyExc_GeneratorExit);
    Ref value = Ref::steal(run_body(generator, Py_None, true));
    // A yielded value means the body caught GeneratorExit and kept going, which close() reports as
    // a RuntimeError.
    if (value) {
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return -1;
    }
    if (!PyErr_Occurred()) return 0;
    // The body letting GeneratorExit out is the normal end of a close, so it is cleared and counts
    // as success.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject *generator_close(PyObject *self, PyObject *) noexcept {
    if (close_generator(as_generator(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// An unfinished generator that is dropped is closed, so the code after its yield (ending a
// provider operation, giving a lock back) runs.
void generator_finalize(PyObject *self) noexcept {
    NativeGenerator *generator = as_generator(self);
    // created and finished have no yield to unwind, and running cannot reach finalisation, so only
    // a suspended body is closed.
    if (generator->state != GeneratorState::suspended) return;
    PendingError saved;
    // Finalisers cannot raise, so a failing close is reported through the unraisable hook.
    if (close_generator(generator) < 0) PyErr_WriteUnraisable(self);
}

int generator_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    NativeGenerator *generator = as_generator(self);
    Py_VISIT(generator->name);
    // body is null only after dealloc has deleted it.
    return generator->body != nullptr ? generator->body->traverse(visit, arg) : 0;
}

int generator_clear(PyObject *self) noexcept {
    NativeGenerator *generator = as_generator(self);
    // Breaks cycles through the body's references but leaves the body itself allocated until
    // dealloc.
    if (generator->body != nullptr) generator->body->clear();
    return 0;
}

void generator_dealloc(PyObject *self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    // Untracked before the body is deleted so the collector never traverses a half-freed object.
    PyObject_GC_UnTrack(self);
    NativeGenerator *generator = as_generator(self);
    delete generator->body;
    generator->body = nullptr;
    Py_CLEAR(generator->name);
    PyObject_GC_Del(self);
}

PyObject *generator_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_generator(self)->name, self);
}

PyObject *get_name(PyObject *self, void *) noexcept {
    return Py_NewRef(as_generator(self)->name);
}

PyObject *get_running(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_generator(self)->state == GeneratorState::running);
}

// __qualname__ reads the same string as __name__.
PyGetSetDef generator_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef generator_methods[] = {
    {"send", generator_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", method_cast(generator_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded "
     "value or raise\nStopIteration."},
    {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

// GC-tracked because bodies can hold Python objects that refer back to the generator; tp_iter
// returns self like any iterator.
PyTypeObject NativeGenerator_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "keyward._keyward.generator",
    .tp_basicsize = sizeof(NativeGenerator),
    .tp_dealloc = generator_dealloc,
    .tp_repr = generator_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = generator_traverse,
    .tp_clear = generator_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = generator_iternext,
    .tp_methods = generator_methods,
    .tp_getset = generator_getset,
    .tp_finalize = generator_finalize,
};

}  // namespace

PyObject *make_native_generator(std::unique_ptr<GeneratorBody> body, const char *name) noexcept {
    if (!body) return PyErr_NoMemory();
    auto *generator = PyObject_GC_New(NativeGenerator, &NativeGenerator_Type);
    if (generator == nullptr) return nullptr;
    // The body is moved in before the name is made, so the Py_DECREF below on a failed name still
    // frees it through dealloc.
    generator->body = body.release();
    generator->state = GeneratorState::created;
    generator->name = PyUnicode_FromString(name);
    if (generator->name == nullptr) {
        Py_DECREF(generator);
        return nullptr;
    }
    // Tracked only after every field is set, so traverse never sees uninitialised fields.
    PyObject_GC_Track(generator);
    return reinterpret_cast<PyObject *>(generator);
}

namespace {

// `object.<name>`, or null without an exception when it has no such attribute.
Ref optional_attribute(PyObject *object, PyObject *name) noexcept {
    // Errors other than AttributeError stay pending with a null result; callers tell the two apart
    // with PyErr_Occurred.
    Ref value = Ref::steal(PyObject_GetAttr(object, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
}

}  // namespace

PyObject *delegate_step(PyObject *inner, PyObject *sent, bool thrown, bool *finished) noexcept {
    *finished = false;
    Ref value;
    if (thrown) {
        // Takes ownership of the exception thrown into the outer generator and clears it, so the
        // lookups below run with no error pending.
        PyObject *exception = take_error();
        if (PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit)) {
            // Closing the outer generator closes the inner one (when it can be closed), then
            // GeneratorExit goes on; an exception raised by that close replaces it.
            Ref close = optional_attribute(inner, interned<"close">());
            Ref closed = close ? Ref::steal(PyObject_CallNoArgs(close.get())) : Ref();
            // Either the close lookup or the close call failed; that error stays pending and the
            // taken GeneratorExit is dropped.
            if (PyErr_Occurred()) {
                Py_DECREF(exception);
                return nullptr;
            }
            restore_error(exception);
            return nullptr;
        }
        // An iterator without `throw` gets no say: the exception is raised at the delegation.
        Ref throw_method = optional_attribute(inner, interned<"throw">());
        if (!throw_method) {
            // A lookup error other than AttributeError replaces the thrown exception; a plain
            // missing `throw` re-raises it unchanged.
            if (PyErr_Occurred()) {
                Py_DECREF(exception);
            } else {
                restore_error(exception);
            }
            return nullptr;
        }
        // The exception instance is passed on by itself, as throw(value).
        value = Ref::steal(PyObject_CallOneArg(throw_method.get(), exception));
        Py_DECREF(exception);
    } else if (!PyIter_Check(inner)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                     Py_TYPE(inner)->tp_name);
        return nullptr;
    } else if (sent == Py_None) {
        // next() on the inner iterator goes through its slot directly; any other sent value needs
        // its `send` method.
        value = Ref::steal(Py_TYPE(inner)->tp_iternext(inner));
    } else {
        value = Ref::steal(PyObject_CallMethodOneArg(inner, interned<"send">(), sent));
    }
    if (value) return value.release();
    // No error or StopIteration means the inner iterator ended; the StopIteration is cleared, so
    // its value is not passed to the caller. Any other error stays pending with `*finished` false.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        *finished = true;
    }
    return nullptr;
}

int setup_native_generator() noexcept {
    // The type must be ready before it is registered or published.
    if (PyType_Ready(&NativeGenerator_Type) < 0) return -1;
    // Let isinstance(x, collections.abc.Generator) hold, as for Python generators.
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    Ref generator_abc = Ref::steal(PyObject_GetAttrString(abc.get(), "Generator"));
    if (!generator_abc) return -1;
    Ref done =
        Ref::steal(PyObject_CallMethodOneArg(generator_abc.get(), interned<"register">(),
                                             reinterpret_cast<PyObject *>(&NativeGenerator_Type)));
    return done ? 0 : -1;
}

}  // namespace keyward
