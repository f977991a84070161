// The binding layer's conventions inside an embedded interpreter: borrow flags, buffer strictness, the
// argument-error wrapping, the interpreter-lock release and the translation of native failures.

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "python/binding.hpp"

using namespace orvane::py;

namespace {

// The pending Python error as "TypeName: message", cleared.
std::string take_error() {
    // The error is fetched, then normalized so that value is an exception instance whose str()
    // gives the message, while the type's tp_name supplies the class name.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out;
    if (type != nullptr) {
        out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        PyObject* s = value ? PyObject_Str(value) : nullptr;
        if (s != nullptr) out += std::string(": ") + PyUnicode_AsUTF8(s);
        Py_XDECREF(s);
    }
    // PyErr_Fetch handed over all three references; they are released here, even when no error was
    // pending.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

template <class F>
std::string error_of(F&& f) {
    // Only ErrorAlreadySet is caught, because it means a Python error is pending. A normal return
    // gives "no error", so each test compares a single string.
    try {
        f();
    } catch (const ErrorAlreadySet&) {
        return take_error();
    }
    return "no error";
}

// Drops its reference at scope end. Py_XDECREF also accepts a null result from a failed
// constructor call.
struct Owned {
    PyObject* o;
    explicit Owned(PyObject* p) : o(p) {}
    ~Owned() { Py_XDECREF(o); }
};

}  // namespace

TEST(Borrow, ExclusiveAndSharedRules) {
    BorrowFlag flag;
    {
        ExclusiveBorrow excl(flag);
        // While excl lives, a second exclusive borrow and any shared borrow are both refused, with
        // different messages.
        EXPECT_EQ(error_of([&] { ExclusiveBorrow again(flag); }), "RuntimeError: Already borrowed");
        EXPECT_EQ(error_of([&] { SharedBorrow shared(flag); }), "RuntimeError: Already mutably borrowed");
    }
    {
        SharedBorrow a(flag);
        SharedBorrow b(flag);  // shared uses coexist
        EXPECT_EQ(error_of([&] { ExclusiveBorrow excl(flag); }), "RuntimeError: Already borrowed");
    }
    // state returns to 0 once every borrow is destroyed, so a new exclusive borrow succeeds.
    EXPECT_EQ(flag.state, 0);
    EXPECT_EQ(error_of([&] { ExclusiveBorrow excl(flag); }), "no error");
}

TEST(Convert, ImmutableAndMutableBuffersAreStrict) {
    Owned bytes(PyBytes_FromStringAndSize("abcd", 4));
    Owned bytearray(PyByteArray_FromStringAndSize("abcdef", 6));
    Owned view(PyMemoryView_FromObject(bytes.o));

    BytesView bv;
    ASSERT_TRUE(convert(bytes.o, bv));
    EXPECT_EQ(bv.size, 4u);
    EXPECT_EQ(bv.data[0], 'a');
    // Only exact bytes convert to BytesView; bytearray and memoryview are refused even though they
    // expose buffers.
    EXPECT_FALSE(convert(bytearray.o, bv));
    EXPECT_EQ(take_error(), "TypeError: 'bytearray' object cannot be converted to 'PyBytes'");
    EXPECT_FALSE(convert(view.o, bv));
    EXPECT_EQ(take_error(), "TypeError: 'memoryview' object cannot be converted to 'PyBytes'");

    {
        ByteArrayView av;
        ASSERT_TRUE(convert(bytearray.o, av));
        EXPECT_EQ(av.size(), 6u);
        av.data()[0] = 'z';
        EXPECT_EQ(PyByteArray_AS_STRING(bytearray.o)[0], 'z');  // written in place
        // While the view exists the bytearray cannot be resized (its memory may be written without the
        // interpreter lock); a moved-from view holds nothing.
        EXPECT_EQ(PyByteArray_Resize(bytearray.o, 1), -1);
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
        EXPECT_EQ(take_error().rfind("BufferError: ", 0), 0u);
        ByteArrayView moved(std::move(av));
        EXPECT_EQ(av.data(), nullptr);
        EXPECT_EQ(moved.size(), 6u);
        // The moved-to view still holds the export, so resizing still fails.
        EXPECT_EQ(PyByteArray_Resize(bytearray.o, 1), -1);
        take_error();
        EXPECT_FALSE(convert(bytes.o, moved));
        EXPECT_EQ(take_error(), "TypeError: 'bytes' object cannot be converted to 'PyByteArray'");
    }
    EXPECT_EQ(PyByteArray_Resize(bytearray.o, 1), 0);  // every export released
}

TEST(Args, TypeErrorsNameTheArgumentOverflowPassesThrough) {
    static constexpr const char* names[] = {"activation_bf16", "moe_layer_idx", "num_bits"};
    Owned bytearray(PyByteArray_FromStringAndSize("ab", 2));
    Owned minus_one(PyLong_FromLong(-1));
    Owned big(PyLong_FromLong(256));
    PyObject* argv[] = {bytearray.o, minus_one.o, big.o};
    Args a("f", names, 3, argv, 3, nullptr);
    EXPECT_EQ(error_of([&] { a.get<BytesView>(0); }),
              "TypeError: argument 'activation_bf16': 'bytearray' object cannot be converted to 'PyBytes'");
    // -1 as uint64_t and 256 as uint8_t overflow, and their errors pass through without the
    // argument-name prefix that type errors get.
    EXPECT_EQ(error_of([&] { a.get<uint64_t>(1); }).rfind("OverflowError: ", 0), 0u);
    EXPECT_EQ(error_of([&] { a.get<uint8_t>(2); }).rfind("OverflowError: ", 0), 0u);
    // The same -1 converts without error as a signed 64-bit value.
    EXPECT_EQ(a.get<int64_t>(1), -1);
}

TEST(Gil, ReleasedForTheScopeOnly) {
    EXPECT_EQ(PyGILState_Check(), 1);
    {
        GilRelease release;
        EXPECT_EQ(PyGILState_Check(), 0);
    }
    EXPECT_EQ(PyGILState_Check(), 1);
}

TEST(Guard, NativeFailuresBecomePythonExceptions) {
    // The InternalError type must exist before guard can translate native failures into it.
    ASSERT_NE(create_internal_error_type(), nullptr);
    EXPECT_EQ(guard([]() -> PyObject* { throw orvane::InternalError("index out of bounds"); }), nullptr);
    EXPECT_EQ(take_error(), "InternalError: index out of bounds");
    EXPECT_EQ(guard([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(guard([]() -> PyObject* { raise(PyExc_ValueError, "bad value"); }), nullptr);
    EXPECT_EQ(take_error(), "ValueError: bad value");
    // Messages quoting file contents that are not UTF-8 keep their class, the bytes shown escaped.
    EXPECT_EQ(guard([]() -> PyObject* { raise(PyExc_RuntimeError, "bad \xff\xfe name \xc3\xa9"); }), nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: bad \\xff\\xfe name \xc3\xa9");
    EXPECT_EQ(guard([]() -> PyObject* { throw orvane::InternalError("tensor \x80"); }), nullptr);
    EXPECT_EQ(take_error(), "InternalError: tensor \\x80");
    // InternalError derives from BaseException but not from Exception, so an except Exception
    // clause does not catch it.
    EXPECT_TRUE(PyErr_GivenExceptionMatches(internal_error_type(), PyExc_BaseException));
    EXPECT_FALSE(PyErr_GivenExceptionMatches(internal_error_type(), PyExc_Exception));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    PyConfig config;
    // The isolated config ignores environment variables and user site-packages. home comes from
    // ORVANE_PYTHON_HOME so the interpreter can find its standard library.
    PyConfig_InitIsolatedConfig(&config);
    PyConfig_SetBytesString(&config, &config.home, ORVANE_PYTHON_HOME);
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    // The tests run on the main thread with the interpreter lock held, which the Gil test's first
    // check relies on.
    const int rc = RUN_ALL_TESTS();
    Py_Finalize();
    return rc;
}
