/*
 * Wraps a tokenizers.Tokenizer loaded from a file, keeping only its bound decode method and a
 * fixed keyword dict. The constructor imports the package, calls from_file and turns any failure
 * into a RuntimeError carrying the Python error's message. decode converts the ids into a Python
 * list of ints, calls decode with special tokens skipped, and copies a str result out as UTF-8.
 */
#include "python/tokenizer.hpp"

#include <fmt/format.h>

namespace orvane::py {

namespace {

// The message of the Python exception in flight (cleared): str() of the exception, or its type's name.
std::string take_error_message() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising makes value an exception instance, so str() gives its message rather than a raw
    // argument.
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string message;
    if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
        Py_ssize_t len = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(text, &len)) message.assign(s, static_cast<std::size_t>(len));
        Py_DECREF(text);
    }
    // Used when str() fails or is empty, e.g. an exception raised without arguments.
    if (message.empty() && type != nullptr) message = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    // PyObject_Str or the UTF-8 conversion may have raised themselves; nothing is left set.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return message;
}

// A new reference to tokenizers.Tokenizer.from_file(path), or nullptr with the error set.
PyObject* load(const std::string& path) {
    PyObject* module = PyImport_ImportModule("tokenizers");
    if (module == nullptr) return nullptr;
    PyObject* cls = PyObject_GetAttrString(module, "Tokenizer");
    Py_DECREF(module);
    if (cls == nullptr) return nullptr;
    PyObject* tokenizer = PyObject_CallMethod(cls, "from_file", "s#", path.data(), static_cast<Py_ssize_t>(path.size()));
    Py_DECREF(cls);
    return tokenizer;
}

}  // namespace

Tokenizer::Tokenizer(const std::string& path) {
    PyObject* tokenizer = load(path);
    if (tokenizer != nullptr) {
        // The bound method holds its own reference to the tokenizer, so the tokenizer stays alive
        // after this release.
        decode_ = PyObject_GetAttrString(tokenizer, "decode");
        Py_DECREF(tokenizer);
    }
    if (decode_ != nullptr) {
        kwargs_ = PyDict_New();
        if (kwargs_ != nullptr && PyDict_SetItemString(kwargs_, "skip_special_tokens", Py_True) != 0) {
            Py_CLEAR(kwargs_);
        }
        if (kwargs_ == nullptr) {
            Py_CLEAR(decode_);
            // A throwing constructor runs no destructor, so the method's reference is dropped
            // here.
            throw ErrorAlreadySet{};  // out of memory
        }
        return;
    }
    // Reached only when load or the attribute lookup failed with the error set; it is consumed
    // before the new error is raised.
    raise(PyExc_RuntimeError, fmt::format("Failed to load tokenizer {}: {}", path, take_error_message()));
}

Tokenizer::~Tokenizer() {
    Py_XDECREF(decode_);
    Py_XDECREF(kwargs_);
}

std::optional<std::string> Tokenizer::decode(std::span<const uint64_t> ids) const {
    // An empty span gives an empty list, which is decoded like any other.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    if (list == nullptr) throw ErrorAlreadySet{};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* id = PyLong_FromUnsignedLongLong(ids[i]);
        if (id == nullptr) {
            Py_DECREF(list);
            throw ErrorAlreadySet{};
        }
        // The list takes over the reference, so nothing is released per item.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
    }
    // The tuple holds its own reference to the list, so the local one is released at once.
    PyObject* args = PyTuple_Pack(1, list);
    Py_DECREF(list);
    if (args == nullptr) throw ErrorAlreadySet{};
    PyObject* text = PyObject_Call(decode_, args, kwargs_);
    Py_DECREF(args);
    std::optional<std::string> out;
    // A result that is not a str gives an empty optional, with no error set.
    if (text != nullptr && PyUnicode_Check(text)) {
        Py_ssize_t len = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(text, &len)) out.emplace(s, static_cast<std::size_t>(len));
    }
    Py_XDECREF(text);
    // This also catches a failed UTF-8 conversion of the result.
    if (PyErr_Occurred()) {
        // A failed decoding gives no text; what is not an ordinary error (an interrupt) ends the call.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw ErrorAlreadySet{};
        PyErr_Clear();
    }
    return out;
}

}  // namespace orvane::py
