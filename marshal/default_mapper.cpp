#include "marshal/default_mapper.h"

#include <cstdint>

namespace keyward {
namespace {

struct DefaultMapper {
    PyObject *attributes_namespace = nullptr;  // keyward.attributes' globals
    PyObject *mapper_class = nullptr;
    PyObject *init = nullptr;               // AttributeMapper.__init__
    PyObject *unpack_attributes = nullptr;  // AttributeMapper.unpack_attributes
    PyObject *unpack_ulong = nullptr;       // _unpack_ulong, which enumeration handlers call
    PyObject *class_handler = nullptr;      // the default handler of CKA_CLASS
    PyObject *bool_handler = nullptr;       // BOOL
    PyObject *text_handler = nullptr;       // TEXT
};

// Cache (bench: search_1000 and every attribute read): the mapper's parts as imported; each use
// checks that the class and its methods are still these before taking the fast path.
DefaultMapper known;

void release(DefaultMapper &mapper) noexcept {
    for (PyObject *held :
         {mapper.attributes_namespace, mapper.mapper_class, mapper.init, mapper.unpack_attributes,
          mapper.unpack_ulong, mapper.class_handler, mapper.bool_handler, mapper.text_handler}) {
        Py_XDECREF(held);
    }
}

PyObject *own_attribute(PyObject *cls, const char *name) noexcept {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return nullptr;
    Ref value;
    if (dict_entry(reinterpret_cast<PyTypeObject *>(cls)->tp_dict, key.get(), &value) == 0) {
        PyErr_Format(PyExc_RuntimeError, "AttributeMapper has no %s", name);
    }
    return value.release();
}

// Whether `mapping` (a dict) holds exactly `expected` under `key`; false on error (cleared).
bool holds(PyObject *mapping, PyObject *key, PyObject *expected) noexcept {
    return dict_entry_or_none(mapping, key).get() == expected;
}

#ifndef Py_GIL_DISABLED
// Cache (bench: search_1000 and search_keys): the handlers last found in one handler table, for
// the few attribute types a search asks about for every object, so that a repeated question
// makes no int and no dict lookup. They hold while the table is unchanged: its version tag
// (3.11) or a dictionary watcher (3.12+) tells any change, so a handler set at any moment, in
// the middle of a search too, is honoured from the next question on. Read and written under
// the GIL; without it every question reads the table.
constexpr int memo_size = 16;
struct HandlerMemo {
    PyObject *table = nullptr;  // held, so that its identity cannot pass to another dict
    std::uint64_t version = 0;
    int used = 0;
    CK_ATTRIBUTE_TYPE types[memo_size] = {};
    PyObject *handlers[memo_size] = {};  // borrowed from the table, which holds them; or null
};
HandlerMemo memo;

#if PY_VERSION_HEX >= 0x030C0000
int table_watcher = -1;
std::uint64_t table_changes = 1;

int table_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    ++table_changes;
    return 0;
}

// Starts watching `table`; false when the interpreter has no watcher to spare.
bool follow_table(PyObject *table) noexcept {
    if (table_watcher < 0) table_watcher = PyDict_AddWatcher(table_changed);
    if (table_watcher < 0 || PyDict_Watch(table_watcher, table) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

std::uint64_t table_version(PyObject *) noexcept {
    return table_changes;
}
#else
bool follow_table(PyObject *) noexcept {
    return true;
}

// Changed by every insertion, replacement and deletion in the dict.
std::uint64_t table_version(PyObject *table) noexcept {
    return reinterpret_cast<PyDictObject *>(table)->ma_version_tag;
}
#endif

// Whether `table` holds exactly `handler` for `type`, answered from the memo when it can.
bool handler_is(PyObject *table, CK_ATTRIBUTE_TYPE type, PyObject *handler) noexcept {
    // Read before the lookup: a key's comparison that changed the table leaves the memo stale.
    const std::uint64_t version = table_version(table);
    if (memo.table == table && memo.version == version) {
        for (int i = 0; i < memo.used; ++i) {
            if (memo.types[i] == type) return memo.handlers[i] == handler;
        }
    }
    Ref key = Ref::steal(from_ulong(type));
    if (!key) {
        PyErr_Clear();
        return false;
    }
    // Only its identity is kept: the memo is dropped before the table can let it go.
    PyObject *found = dict_entry_or_none(table, key.get()).get();
    if (memo.table != table) {
        if (!follow_table(table)) return found == handler;
        replace_field(memo.table, Py_NewRef(table));
        memo.used = 0;
    } else if (memo.version != version) {
        memo.used = 0;
    }
    memo.version = version;
    if (memo.used < memo_size) {
        memo.types[memo.used] = type;
        memo.handlers[memo.used] = found;
        ++memo.used;
    }
    return found == handler;
}
#else
bool handler_is(PyObject *table, CK_ATTRIBUTE_TYPE type, PyObject *handler) noexcept {
    Ref key = Ref::steal(from_ulong(type));
    if (!key) {
        PyErr_Clear();
        return false;
    }
    return holds(table, key.get(), handler);
}
#endif

}  // namespace

int setup_default_mapper(PyObject *attributes_module) noexcept {
    DefaultMapper fresh;
    fresh.attributes_namespace = Py_NewRef(PyModule_GetDict(attributes_module));
    fresh.mapper_class = PyObject_GetAttrString(attributes_module, "AttributeMapper");
    fresh.unpack_ulong = PyObject_GetAttrString(attributes_module, "_unpack_ulong");
    fresh.bool_handler = PyObject_GetAttrString(attributes_module, "BOOL");
    fresh.text_handler = PyObject_GetAttrString(attributes_module, "TEXT");
    Ref defaults = Ref::steal(PyObject_GetAttrString(attributes_module, "_DEFAULT_HANDLERS"));
    Ref attribute = Ref::steal(PyObject_GetAttrString(attributes_module, "Attribute"));
    Ref class_key =
        attribute ? Ref::steal(PyObject_GetAttrString(attribute.get(), "CLASS")) : Ref();
    if (fresh.mapper_class != nullptr && PyType_Check(fresh.mapper_class)) {
        fresh.init = own_attribute(fresh.mapper_class, "__init__");
        fresh.unpack_attributes = own_attribute(fresh.mapper_class, "unpack_attributes");
    }
    if (defaults && class_key)
        fresh.class_handler = PyObject_GetItem(defaults.get(), class_key.get());
    const bool complete = fresh.mapper_class != nullptr && fresh.unpack_ulong != nullptr &&
                          fresh.bool_handler != nullptr && fresh.text_handler != nullptr &&
                          fresh.init != nullptr && fresh.unpack_attributes != nullptr &&
                          fresh.class_handler != nullptr;
    if (complete) std::swap(known, fresh);
    release(fresh);
    return complete ? 0 : -1;
}

PyObject *new_attribute_mapper(PyObject *mapper_class) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(mapper_class);
    if (mapper_class != known.mapper_class || Py_TYPE(mapper_class) != &PyType_Type ||
        type->tp_new != PyBaseObject_Type.tp_new ||
        !holds(type->tp_dict, interned<"__init__">(), known.init)) {
        return PyObject_CallNoArgs(mapper_class);
    }
    // AttributeMapper.__init__: self._table = _DEFAULT_HANDLERS
    Ref defaults;
    if (dict_entry(known.attributes_namespace, interned<"_DEFAULT_HANDLERS">(), &defaults) <= 0) {
        PyErr_Clear();
        return PyObject_CallNoArgs(mapper_class);
    }
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    Ref mapper = Ref::steal(type->tp_new(type, empty.get(), nullptr));
    if (!mapper || PyObject_SetAttr(mapper.get(), interned<"_table">(), defaults.get()) < 0) {
        return nullptr;
    }
    return mapper.release();
}

DefaultDecoding::DefaultDecoding(PyObject *mapper) noexcept {
    PyTypeObject *type = Py_TYPE(mapper);
    if (type != reinterpret_cast<PyTypeObject *>(known.mapper_class) ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        type_attribute(type, interned<"unpack_attributes">()).get() != known.unpack_attributes ||
        type_attribute(type, interned<"_table">()) ||
        !holds(known.attributes_namespace, interned<"_unpack_ulong">(), known.unpack_ulong)) {
        return;
    }
    // With generic attribute lookup and a plain function in the class, `mapper.unpack_attributes`
    // is the class's method unless the instance has its own; `mapper._table`, with nothing of
    // that name in the class, is the instance's. Both read from the instance's dict, without
    // making the bound method.
    Ref attributes = Ref::steal(PyObject_GenericGetDict(mapper, nullptr));
    if (!attributes || !PyDict_CheckExact(attributes.get())) {
        PyErr_Clear();
        return;
    }
    if (dict_entry_or_none(attributes.get(), interned<"unpack_attributes">())) return;
    Ref table = dict_entry_or_none(attributes.get(), interned<"_table">());
    if (!table || !PyDict_CheckExact(table.get())) return;
    table_ = table.release();
}

DefaultDecoding::~DefaultDecoding() {
    Py_XDECREF(table_);
}

bool DefaultDecoding::has_handler(CK_ATTRIBUTE_TYPE type, PyObject *handler) const noexcept {
    return table_ != nullptr && handler_is(table_, type, handler);
}

bool DefaultDecoding::object_class(CK_ATTRIBUTE_TYPE type) const noexcept {
    return has_handler(type, known.class_handler);
}

bool DefaultDecoding::flag(CK_ATTRIBUTE_TYPE type) const noexcept {
    return has_handler(type, known.bool_handler);
}

bool DefaultDecoding::text(CK_ATTRIBUTE_TYPE type) const noexcept {
    return has_handler(type, known.text_handler);
}

}  // namespace keyward
