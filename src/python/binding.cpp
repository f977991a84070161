/*
 * Implements the binding layer's runtime half: setting Python errors, turning the C++ exception in
 * flight into a Python exception, converters from Python objects to native values, keyword and
 * positional argument matching, borrow-flag checks and heap type creation. Each failure path sets
 * a Python error and then throws ErrorAlreadySet (through `raise`), which `guard` catches and
 * turns into a nullptr return via set_error_from_current_exception. An Args object is built by
 * matching positional arguments, then keywords, then checking required ones; its getters call
 * `convert` and, on failure, rethrow_conversion. The one piece of shared state is
 * g_internal_error, which stays null until create_internal_error_type runs.
 */
#include "python/binding.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace orvane::py {

namespace {
// While null, every internal error is reported as SystemError instead.
PyObject* g_internal_error = nullptr;

bool type_error(const std::string& message);

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }
}  // namespace

// Sets a Python exception of `type` whose message is `message` (UTF-8, invalid bytes escaped).
void set_error(PyObject* type, std::string_view message) noexcept;

namespace {
// Returns false so that converters can `return type_error(...)` under their own bool failure
// convention.
bool type_error(const std::string& message) {
    set_error(PyExc_TypeError, message);
    return false;
}
}  // namespace

void set_error(PyObject* type, std::string_view message) noexcept {
    // Messages may quote file contents that are not valid UTF-8: such bytes are shown escaped instead of
    // replacing the error by a UnicodeDecodeError.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) return;  // MemoryError is set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Throws after setting the error, so callers never continue past a failed check.
void raise(PyObject* type, const std::string& message) {
    set_error(type, message);
    throw ErrorAlreadySet{};
}

PyObject* internal_error_type() { return g_internal_error; }

// A second call returns the same object. If creation fails, nullptr is returned with the error
// set, and a later call tries again.
PyObject* create_internal_error_type() {
    if (g_internal_error == nullptr) {
        g_internal_error = PyErr_NewExceptionWithDoc(
            "orvane.InternalError",
            "A violated internal precondition of native code (an index out of range, an inconsistent size, a "
            "kernel assertion). Derived from BaseException so that `except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return g_internal_error;
}

// The bare `throw;` rethrows the active exception so its type selects the handler, so this must
// run inside a catch block. std::bad_alloc is caught before std::exception, so it becomes
// MemoryError rather than InternalError.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        // The Python exception is already set.
    } catch (const InternalError& e) {
        set_error(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_error(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (...) {
        set_error(g_internal_error ? g_internal_error : PyExc_SystemError, "unknown native exception");
    }
}

// Returns a new reference to None.
PyObject* none() { Py_RETURN_NONE; }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py_bytes(const void* data, std::size_t len) {
    return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(len));
}

// Refused while any shared or exclusive borrow is active. When it throws, the destructor never
// runs, so the flag is left unchanged.
ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag_.state = -1;
}

// Coexists with other shared borrows (for example, state 2 becomes 3) and is refused only while
// the state is -1.
SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag_.state;
}

// ---- converters -----------------------------------------------------------------------------------

bool convert(PyObject* o, uint64_t& out) {
    // Accepts any object with __index__, so True converts to 1 and a float is refused.
    PyObject* index = PyNumber_Index(o);  // TypeError for objects that are not integers
    if (index == nullptr) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);  // OverflowError when negative or too large
    Py_DECREF(index);
    // -1 is both the error sentinel and the valid value 2^64-1, so PyErr_Occurred tells the two
    // apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, int64_t& out) {
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) return false;
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, uint8_t& out) {
    uint64_t v = 0;
    if (!convert(o, v)) return false;
    // The range is checked after the 64-bit conversion, so 300 raises OverflowError, and a
    // negative value already fails inside convert(uint64_t).
    if (v > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<uint8_t>(v);
    return true;
}

bool convert(PyObject* o, double& out) {
    const double v = PyFloat_AsDouble(o);  // any object convertible to float
    // As with the integers, -1.0 is a legitimate value, so only a pending error marks failure.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, float& out) {
    double v = 0.0;
    if (!convert(o, v)) return false;
    out = static_cast<float>(v);
    return true;
}

bool convert(PyObject* o, bool& out) {
    // Only True and False are accepted; the int 1 is refused, unlike in the integer converters.
    if (!PyBool_Check(o)) return type_error(fmt::format("'{}' object cannot be converted to 'PyBool'", type_name(o)));
    out = (o == Py_True);
    return true;
}

bool convert(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return type_error(fmt::format("'{}' object cannot be converted to 'PyString'", type_name(o)));
    Py_ssize_t len = 0;
    // Fails with an encoding error (not TypeError) for strings holding lone surrogates, and that
    // error reaches the caller unchanged. `assign` copies the text, so `out` does not depend on
    // `o`.
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s == nullptr) return false;
    out.assign(s, static_cast<std::size_t>(len));
    return true;
}

bool convert(PyObject* o, CallableArg& out) {
    if (!PyCallable_Check(o)) return type_error(fmt::format("'{}' object is not callable", type_name(o)));
    // The pointer is stored without a new reference, so it is valid only while the call's
    // arguments are alive.
    out.object = o;
    return true;
}

bool convert(PyObject* o, BytesView& out) {
    if (!PyBytes_Check(o)) return type_error(fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(o)));
    // Points into the bytes object's own storage without taking a reference.
    out.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    out.size = static_cast<std::size_t>(PyBytes_GET_SIZE(o));
    return true;
}

bool convert(PyObject* o, ByteArrayView& out) {
    if (!PyByteArray_Check(o))
        return type_error(fmt::format("'{}' object cannot be converted to 'PyByteArray'", type_name(o)));
    // Drops any export a reused view (through get_into) still holds before taking a new one.
    out.release();
    // On failure exported_ stays false, so data() returns null and size() returns 0.
    if (PyObject_GetBuffer(o, &out.buffer_, PyBUF_WRITABLE) != 0) return false;
    out.exported_ = true;
    return true;
}

// Releases this view's own export before taking over the other's. Clearing the other's flag leaves
// exactly one owner to release the export.
ByteArrayView& ByteArrayView::operator=(ByteArrayView&& other) noexcept {
    if (this != &other) {
        release();
        buffer_ = other.buffer_;
        exported_ = other.exported_;
        other.exported_ = false;
    }
    return *this;
}

void ByteArrayView::release() noexcept {
    if (exported_) PyBuffer_Release(&buffer_);
    exported_ = false;
}

namespace {
template <class T>
bool convert_sequence(PyObject* o, std::vector<T>& out) {
    // A str is itself a sequence, so it is refused first instead of being split into characters.
    if (PyUnicode_Check(o)) return type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o))
        return type_error(fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    out.clear();
    // The length a sequence reports is not trusted for an allocation: a custom __len__ may claim anything.
    out.reserve(std::min(static_cast<std::size_t>(n), std::size_t{1} << 16));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A new reference, dropped right after conversion. On a failed item, `out` keeps the items
        // converted before it.
        PyObject* item = PySequence_GetItem(o, i);
        if (item == nullptr) return false;
        T v{};
        const bool ok = convert(item, v);
        Py_DECREF(item);
        if (!ok) return false;
        out.push_back(v);
    }
    return true;
}
}  // namespace

bool convert(PyObject* o, std::vector<uint64_t>& out) { return convert_sequence(o, out); }
bool convert(PyObject* o, std::vector<int64_t>& out) { return convert_sequence(o, out); }
bool convert(PyObject* o, std::vector<float>& out) { return convert_sequence(o, out); }

// ---- argument matching ----------------------------------------------------------------------------

Args::Args(const char* function, std::span<const char* const> names, std::size_t required, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames)
    : names_(names) {
    // values_ is a fixed array of kMaxParams slots.
    if (names.size() > kMaxParams) raise(PyExc_SystemError, "too many parameters");
    // Positional arguments are matched first, so that a keyword naming a slot already filled
    // positionally is reported as "multiple values".
    match_positional(function, nargs, args);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // In the vectorcall convention keyword values follow the positional ones, so the value of
        // keyword i is args[nargs + i].
        for (Py_ssize_t i = 0; i < nkw; ++i) match_keyword(function, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    }
    check_required(function, required);
}

Args::Args(const char* function, std::span<const char* const> names, std::size_t required, PyObject* args,
           PyObject* kwargs)
    : names_(names) {
    if (names.size() > kMaxParams) raise(PyExc_SystemError, "too many parameters");
    match_positional(function, PyTuple_GET_SIZE(args), PySequence_Fast_ITEMS(args));
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) match_keyword(function, key, value);
    }
    check_required(function, required);
}

void Args::match_positional(const char* function, Py_ssize_t nargs, PyObject* const* args) {
    // Any parameter may be given positionally, so the limit is the full parameter count; for
    // example, 4 arguments for 3 names gives "takes 3 positional arguments but 4 were given".
    if (static_cast<std::size_t>(nargs) > names_.size()) {
        raise(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} were given", function,
                                           names_.size(), nargs));
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
}

void Args::match_keyword(const char* function, PyObject* key, PyObject* value) {
    const char* kw = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (kw == nullptr) {
        // Discards any error from PyUnicode_AsUTF8 so the TypeError below replaces it.
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", function));
    }
    // A linear strcmp scan, so every name must be NUL-terminated.
    for (std::size_t j = 0; j < names_.size(); ++j) {
        if (std::strcmp(names_[j], kw) == 0) {
            if (values_[j] != nullptr)
                raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", function, kw));
            values_[j] = value;
            return;
        }
    }
    raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", function, kw));
}

void Args::check_required(const char* function, std::size_t required) const {
    std::string missing;
    std::size_t count = 0;
    // Only the leading `required` slots are checked. For example, with a and c missing: "f()
    // missing 2 required arguments: 'a', 'c'".
    for (std::size_t j = 0; j < required && j < names_.size(); ++j) {
        if (values_[j] == nullptr) {
            missing += (count ? ", '" : "'") + std::string(names_[j]) + "'";
            ++count;
        }
    }
    if (count > 0) {
        raise(PyExc_TypeError, fmt::format("{}() missing {} required argument{}: {}", function, count,
                                           count == 1 ? "" : "s", missing));
    }
}

void Args::rethrow_conversion(std::size_t i) const {
    // Only TypeError is rewritten with the parameter name. OverflowError, encoding errors and
    // MemoryError stay set as they are and leave through ErrorAlreadySet.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // Normalizing turns the fetched value into an exception instance, so its str() is the
        // original message.
        PyErr_NormalizeException(&type, &value, &traceback);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        const char* reason = text ? PyUnicode_AsUTF8(text) : nullptr;
        std::string message = fmt::format("argument '{}': {}", names_[i], reason ? reason : "");
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_Clear();
        raise(PyExc_TypeError, message);
    }
    throw ErrorAlreadySet{};
}

// ---- types ----------------------------------------------------------------------------------------

PyObject* make_type(const char* qualified_name, const char* doc, std::size_t basicsize, newfunc tp_new,
                    destructor tp_dealloc, PyMethodDef* methods) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE, subclassing the type from Python raises TypeError.
    unsigned int flags = Py_TPFLAGS_DEFAULT;  // no Py_TPFLAGS_BASETYPE: the classes are final
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    // The flag exists only in newer interpreters, so it is set only where it is defined. It
    // forbids setting attributes on the type.
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
    PyType_Spec type_spec = {qualified_name, static_cast<int>(basicsize), 0, flags, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    // A doc holding only the text signature means "no docstring": __doc__ is None, as for a class without one.
    const char* body = doc ? std::strstr(doc, "\n--\n\n") : nullptr;
    if (type != nullptr && body != nullptr && body[5] == '\0') {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
        if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) {
            // Drops the new type and returns nullptr with the dict error still set.
            Py_DECREF(type);
            return nullptr;
        }
        // tp_dict was written directly, so the type's attribute cache must be invalidated.
        PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    }
    return type;
}

}  // namespace orvane::py
