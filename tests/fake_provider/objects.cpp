// The object store: creating, copying, destroying, reading and writing attributes, searching.
//
// Every object is visible from every session. A search matches an object when, for every
// template entry, the object has that attribute with exactly the same bytes.
#include "fake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake {

namespace {

using Lock = std::unique_lock<std::mutex>;

// A missing or empty value counts as false; otherwise only the first byte is tested.
bool is_true(const Bytes *value) {
    return value && !value->empty() && (*value)[0] != 0;
}

// The GetAttributeValue request as it arrives: per entry the type, then "null" or "buf",
// and the length given.
std::string format_request(const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    // A null array logs as "{}" when count is 0 and as "null" otherwise, so the two cases stay
    // distinct.
    if (attrs == nullptr) return count == 0 ? "{}" : "null";
    std::string out = "{";
    for (CK_ULONG i = 0; i < count; ++i) {
        char entry[96];
        // For example, type 3 with a null buffer and length 0 gives "0x3=null/0"; entries after
        // the first get a leading comma.
        std::snprintf(entry, sizeof entry, "%s0x%lx=%s/%lu", i ? "," : "", attrs[i].type,
                      attrs[i].pValue ? "buf" : "null", attrs[i].ulValueLen);
        out += entry;
    }
    return out + '}';
}

// The same entries as the call left them: the value written (hex), the length reported for a
// size query ("len/N"), or "unavail".
std::string format_answer(const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    std::string out = "{";
    for (CK_ULONG i = 0; i < count; ++i) {
        char type[32];
        std::snprintf(type, sizeof type, "%s0x%lx=", i ? "," : "", attrs[i].type);
        out += type;
        // Tested first because failed entries also carry this marker, whatever their pValue holds.
        if (attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            out += "unavail";
        else if (attrs[i].pValue == nullptr)
            out += "len/" + std::to_string(attrs[i].ulValueLen);
        else
            out += to_hex(attrs[i].pValue, attrs[i].ulValueLen);
    }
    return out + '}';
}

bool matches(const Object &object, const CK_ATTRIBUTE *attrs, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const Bytes *value = object.find(attrs[i].type);
        // The length is compared before the bytes, so a zero-length entry matches an empty value
        // without pValue being read. An empty template matches every object.
        if (value == nullptr || value->size() != attrs[i].ulValueLen) return false;
        if (!value->empty() && std::memcmp(value->data(), attrs[i].pValue, value->size()) != 0)
            return false;
    }
    return true;
}

}  // namespace

// Can stop partway with object already changed, so callers that must not change an object on
// failure pass a copy.
CK_RV read_template(const CK_ATTRIBUTE *attrs, CK_ULONG count, Object &object) {
    if (attrs == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto *value = static_cast<const CK_BYTE *>(attrs[i].pValue);
        // A null value is allowed only with length 0, and then stores an empty value.
        if (value == nullptr && attrs[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
        object.set(attrs[i].type, value ? Bytes(value, value + attrs[i].ulValueLen) : Bytes());
    }
    return CKR_OK;
}

CK_RV store_object(const Session &session, Object object, CK_OBJECT_HANDLE *handle) {
    // The handle pointer is checked before anything is stored, so a null pointer leaves the store
    // untouched.
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    // Only token objects (CKA_TOKEN with a non-zero first byte) need a read-write session; session
    // objects can be created from read-only sessions.
    if (is_true(object.find(CKA_TOKEN)) && !(session.flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    *handle = world().next_object++;
    world().objects.emplace(*handle, std::move(object));
    return CKR_OK;
}

CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object_handle) {
    Lock lock(world_mutex());
    Call call("C_CreateObject");
    call.num("session", handle).tmpl("template", attrs, count).ptr("handle", object_handle);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Object object;
    if (CK_RV rv = read_template(attrs, count, object)) return call.ret(rv);
    if (CK_RV rv = store_object(*session, std::move(object), object_handle)) return call.ret(rv);
    return call.out_num("ret_object", *object_handle).ret(CKR_OK);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE source, CK_ATTRIBUTE_PTR attrs,
                   CK_ULONG count, CK_OBJECT_HANDLE_PTR new_handle) {
    Lock lock(world_mutex());
    Call call("C_CopyObject");
    call.num("session", handle)
        .num("object", source)
        .tmpl("template", attrs, count)
        .ptr("handle", new_handle);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Object *original = find_object(source);
    if (original == nullptr) return call.ret(CKR_OBJECT_HANDLE_INVALID);
    // The template is applied to a copy, so the original is unchanged on failure. The read-only
    // check in store_object sees the copy's CKA_TOKEN after the template overrides it.
    Object copy = *original;
    if (CK_RV rv = read_template(attrs, count, copy)) return call.ret(rv);
    if (CK_RV rv = store_object(*session, std::move(copy), new_handle)) return call.ret(rv);
    return call.out_num("ret_object", *new_handle).ret(CKR_OK);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
    Lock lock(world_mutex());
    Call call("C_DestroyObject");
    call.num("session", handle).num("object", object);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // Any session can destroy any object, token objects included, with no read-only check.
    if (world().objects.erase(object) == 0) return call.ret(CKR_OBJECT_HANDLE_INVALID);
    return call.ret(CKR_OK);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    Lock lock(world_mutex());
    Call call("C_GetObjectSize");
    call.num("session", handle).num("object", object).ptr("size", size);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Object *found = find_object(object);
    if (found == nullptr) return call.ret(CKR_OBJECT_HANDLE_INVALID);
    if (size == nullptr) return call.ret(CKR_ARGUMENTS_BAD);
    *size = 0;
    // The size is the sum of the attribute value lengths, for example 4-byte and 16-byte values
    // give 20; attribute types add nothing.
    for (auto &[type, value] : found->attrs) *size += value.size();
    return call.out_num("ret_size", *size).ret(CKR_OK);
}

// Answers every entry as the standard says; when several entries fail, the code of the first
// failing entry is returned.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                          CK_ULONG count) {
    Lock lock(world_mutex());
    Call call("C_GetAttributeValue");
    call.num("session", handle)
        .num("object", object)
        .num("template_count", count)
        .text("template", format_request(attrs, count));
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Object *found = find_object(object);
    if (found == nullptr) return call.ret(CKR_OBJECT_HANDLE_INVALID);
    // Checked only after the object lookup, so a bad handle is reported ahead of bad arguments.
    if (attrs == nullptr && count != 0) return call.ret(CKR_ARGUMENTS_BAD);

    CK_RV result = CKR_OK;
    std::vector<CK_ULONG> overlong;  // entries whose length is over-reported after logging
    // Keeps the first failure code; later entries are still processed and filled in.
    auto fail = [&result](CK_RV rv) {
        if (result == CKR_OK) result = rv;
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &entry = attrs[i];
        auto state = found->states.find(entry.type);
        const Bytes *value = found->find(entry.type);
        // The attribute state is checked before the value, so a sensitive or unavailable state
        // applies even to an attribute the object does not have.
        if (state != found->states.end() && state->second == AttrState::sensitive) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            fail(CKR_ATTRIBUTE_SENSITIVE);
        } else if (state != found->states.end() && state->second == AttrState::unavailable) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        } else if (value == nullptr) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            fail(CKR_ATTRIBUTE_TYPE_INVALID);
        } else if (entry.pValue == nullptr) {
            // A null buffer is a size query: the length is reported and nothing is copied.
            entry.ulValueLen = value->size();
        } else if (entry.ulValueLen >= value->size()) {
            // memcpy is skipped for empty values, so a zero-length result never touches pValue.
            if (!value->empty()) std::memcpy(entry.pValue, value->data(), value->size());
            entry.ulValueLen = value->size();
            if (state != found->states.end() && state->second == AttrState::overlong)
                overlong.push_back(i);
        } else {
            // A buffer shorter than the value gets the unavailable marker rather than the needed
            // length.
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            fail(CKR_BUFFER_TOO_SMALL);
        }
    }
    // Formatted before the inflation below, so the log shows the true lengths.
    const std::string answer = format_answer(attrs, count);
    // Overlong entries then report 64 bytes more than were written, for example a 4-byte value
    // comes back as 68.
    for (CK_ULONG i : overlong) attrs[i].ulValueLen += 64;
    return call.out_text("ret", answer).ret(result);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                          CK_ULONG count) {
    Lock lock(world_mutex());
    Call call("C_SetAttributeValue");
    call.num("session", handle).num("object", object).tmpl("template", attrs, count);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    Object *found = find_object(object);
    if (found == nullptr) return call.ret(CKR_OBJECT_HANDLE_INVALID);
    // Works on a copy and assigns only on success, so a bad template leaves the object unchanged.
    // There is no read-only session check here.
    Object changed = *found;
    if (CK_RV rv = read_template(attrs, count, changed)) return call.ret(rv);
    *found = std::move(changed);
    return call.ret(CKR_OK);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    Lock lock(world_mutex());
    Call call("C_FindObjectsInit");
    call.num("session", handle).tmpl("template", attrs, count);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    // A second init while a search is active fails without disturbing the running search.
    if (session->finding) return call.ret(CKR_OPERATION_ACTIVE);
    Object check;
    // The template is validated on a scratch object so that matches() never reads a null pValue
    // with a non-zero length.
    if (CK_RV rv = read_template(attrs, count, check)) return call.ret(rv);
    session->found.clear();
    session->found_pos = 0;
    // Matching handles are recorded now, so objects created later are not found, and handles
    // destroyed later are still returned.
    for (auto &[h, object] : world().objects)
        if (matches(object, attrs, count)) session->found.push_back(h);
    session->finding = true;
    return call.out_num("ret_matches", session->found.size()).ret(CKR_OK);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                    CK_ULONG_PTR count) {
    Lock lock(world_mutex());
    Call call("C_FindObjects");
    call.num("session", handle).ptr("out", out).num("max", max).ptr("count", count);
    if (auto rv = call.begin()) return call.ret(*rv);
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    if (!session->finding) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
    // out may be null only when max is 0.
    if (count == nullptr || (out == nullptr && max != 0)) return call.ret(CKR_ARGUMENTS_BAD);
    const std::size_t left = session->found.size() - session->found_pos;
    // For example, 5 matches with 3 already returned and max 10 gives n = 2.
    const CK_ULONG n = std::min<std::size_t>(max, left);
    std::string handles;
    for (CK_ULONG i = 0; i < n; ++i) {
        out[i] = session->found[session->found_pos + i];
        if (i) handles += ',';
        handles += std::to_string(out[i]);
    }
    // The position advances by what was written, so later calls continue where this one stopped
    // and return 0 once all matches are used.
    session->found_pos += n;
    *count = n;
    // A reported-length override claims that many handles, without writing more.
    auto reported = world().reported_lengths.find("C_FindObjects");
    // The override replaces only the reported count; the position has already moved by n.
    if (reported != world().reported_lengths.end()) *count = reported->second;
    return call.out_num("ret_count", *count).out_text("ret_handles", handles).ret(CKR_OK);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    Lock lock(world_mutex());
    Call call("C_FindObjectsFinal");
    call.num("session", handle);
    if (auto rv = call.begin()) {
        // An injected failure still ends the search, as a failed final call does on a token.
        if (Session *session = find_session(handle)) session->finding = false;
        return call.ret(*rv);
    }
    Session *session;
    if (CK_RV rv = session_or_error(handle, &session)) return call.ret(rv);
    if (!session->finding) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
    session->finding = false;
    session->found.clear();
    return call.ret(CKR_OK);
}

}  // namespace fake
