#pragma once
// Binds C++ handlers to the methods the surface tables describe. A handler is a plain function over the
// native object and typed parameters, e.g.
//
//     PyObject* load(MoeEngine& engine, std::string model_dir, std::optional<uint64_t> group_size, ...);
//
// and `method_table` pairs each described method with its handler: the argument parser (names, required
// count, defaults), the text signature and the borrow taken on the instance all come from the description,
// and the handler's parameter types are checked against the described types at compile time. Arguments are
// converted in parameter order, then the instance is borrowed, then the handler runs.

#include <charconv>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/binding.hpp"
#include "python/surface.hpp"

namespace orvane::py {

// A parameter the handler converts itself, after the instance is borrowed (into buffers the instance owns).
struct LateArg {
    const Args* args;
    std::size_t index;

    template <class T>
    void into(T& out) const {
        args->get_into(index, out);
    }
};

// Pairs method I of a described class with its handler; ORVANE_BIND(class, handler) finds I by the
// handler's name, which is the method's name.
template <std::size_t I, auto Handler>
struct Bound {};
#define ORVANE_BIND(cls, handler) \
    ::orvane::py::Bound<::orvane::py::surface::index_of((cls).methods, #handler), &handler>()
// The same for a handler whose name is not the method's (one handler serving several methods).
#define ORVANE_BIND_AS(cls, method, handler) \
    ::orvane::py::Bound<::orvane::py::surface::index_of((cls).methods, #method), &handler>()

namespace bind_detail {

using surface::Type;

template <class T>
struct TypeOf;
template <> struct TypeOf<uint64_t> { static constexpr Type value = Type::Int; };
template <> struct TypeOf<uint8_t> { static constexpr Type value = Type::Int8; };
template <> struct TypeOf<float> { static constexpr Type value = Type::Float; };
template <> struct TypeOf<double> { static constexpr Type value = Type::Float; };
template <> struct TypeOf<bool> { static constexpr Type value = Type::Bool; };
template <> struct TypeOf<std::string> { static constexpr Type value = Type::Str; };
template <> struct TypeOf<BytesView> { static constexpr Type value = Type::Bytes; };
template <> struct TypeOf<ByteArrayView> { static constexpr Type value = Type::ByteArray; };
template <> struct TypeOf<std::vector<uint64_t>> { static constexpr Type value = Type::IntList; };
template <> struct TypeOf<std::vector<float>> { static constexpr Type value = Type::FloatList; };
template <> struct TypeOf<ObjectArg> { static constexpr Type value = Type::Engine; };
template <> struct TypeOf<CallableArg> { static constexpr Type value = Type::Callback; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using type = T;
};

// Types whose defaults are written as literals (True, 128, 0.5, "text").
template <class T>
inline constexpr bool kHasLiteral = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

// Whether a handler parameter of type T can receive the described parameter.
template <class T>
consteval bool matches(const surface::Param& p) {
    if constexpr (std::is_same_v<T, LateArg>) {
        return true;
    } else if constexpr (IsOptional<T>::value) {
        return p.accepts_none() && TypeOf<typename IsOptional<T>::type>::value == p.type;
    } else {
        return !p.accepts_none() && (p.required() || kHasLiteral<T>) && TypeOf<T>::value == p.type;
    }
}

// The value of a default literal.
template <class T>
T parse_default(std::string_view text) {
    if constexpr (std::is_same_v<T, bool>) {
        return text == "True";
    } else if constexpr (std::is_integral_v<T>) {
        T v{};
        std::from_chars(text.data(), text.data() + text.size(), v);
        return v;
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(std::strtod(std::string(text).c_str(), nullptr));
    } else {
        static_assert(std::is_same_v<T, std::string>, "no default literal for this type");
        return std::string(text.size() >= 2 ? text.substr(1, text.size() - 2) : text);  // a quoted string
    }
}

template <class T>
T convert_param(const Args& a, std::size_t i, const surface::Param& p) {
    if constexpr (std::is_same_v<T, LateArg>) {
        return LateArg{&a, i};
    } else if constexpr (IsOptional<T>::value) {
        return a.opt<typename IsOptional<T>::type>(i);
    } else if constexpr (kHasLiteral<T>) {
        if (p.required() || a.has(i)) return a.get<T>(i);
        return parse_default<T>(p.default_value);
    } else {
        return a.get<T>(i);
    }
}

// Text kept for the life of the process (docstrings and names handed to the interpreter).
inline const char* keep(std::string text) {
    static std::deque<std::string> storage;
    return storage.emplace_back(std::move(text)).c_str();
}

inline std::string parameter_list(std::span<const surface::Param> params, bool self) {
    std::string out = self ? "$self" : "";
    for (const surface::Param& p : params) {
        if (!out.empty()) out.append(", ");
        out.append(p.name);
        if (!p.required()) out.append("=").append(p.default_value);
    }
    return out;
}

// "{name}({parameters})\n--\n\n{doc}": the text signature the interpreter reads, then the docstring.
inline std::string signature_doc(std::string_view name, std::span<const surface::Param> params, bool self,
                                 std::string_view doc) {
    return fmt::format("{}({})\n--\n\n{}", name, parameter_list(params, self), doc);
}

inline std::size_t required_count(std::span<const surface::Param> params) {
    std::size_t n = 0;
    while (n < params.size() && params[n].required()) ++n;
    return n;
}

// The parser's view of a method: its qualified name and parameter names (NUL-terminated literals).
struct ParserNames {
    const char* function;
    std::vector<const char*> names;
    std::size_t required;
};

inline ParserNames parser_names(std::string_view owner, const surface::Method& m) {
    ParserNames out{keep(owner.empty() ? std::string(m.name) : fmt::format("{}.{}", owner, m.name)), {},
                    required_count(m.params)};
    for (const surface::Param& p : m.params) out.names.push_back(p.name.data());
    return out;
}

template <class F>
struct Handler;
template <class Native, class... Ts>
struct Handler<PyObject* (*)(Native&, Ts...)> {
    using native = Native;
    using params = std::tuple<Ts...>;
};
template <>
struct Handler<PyObject* (*)()> {
    using native = void;
    using params = std::tuple<>;
};
template <class T0, class... Ts>
    requires(!std::is_reference_v<T0>)
struct Handler<PyObject* (*)(T0, Ts...)> {
    using native = void;
    using params = std::tuple<T0, Ts...>;
};

// Borrows the instance as described and runs the handler on the converted values.
template <const surface::Class& C, std::size_t I, auto F, class Values, std::size_t... K>
PyObject* run(PyObject* self, Values& values, std::index_sequence<K...>) {
    static constexpr const surface::Method& M = C.methods[I];
    using Native = typename Handler<decltype(F)>::native;
    if constexpr (std::is_void_v<Native>) {
        (void)self;
        return F(std::move(std::get<K>(values))...);
    } else {
        Instance<Native>& inst = instance<Native>(self);
        if constexpr (M.access == surface::Access::Exclusive) {
            ExclusiveBorrow b(inst.borrow);
            return F(*inst.native, std::move(std::get<K>(values))...);
        } else {
            static_assert(M.access == surface::Access::Shared, "an instance method needs shared or exclusive access");
            SharedBorrow b(inst.borrow);
            return F(*inst.native, std::move(std::get<K>(values))...);
        }
    }
}

// Converts the arguments in parameter order (braced initialization: the first unusable one is reported).
template <std::span<const surface::Param> (*Params)(), class... Ts, std::size_t... K>
std::tuple<Ts...> convert_all(const Args& a, std::tuple<Ts...>*, std::index_sequence<K...>) {
    static constexpr std::span<const surface::Param> params = Params();
    static_assert(sizeof...(Ts) == params.size(), "the handler's parameters differ from the description");
    static_assert((matches<Ts>(params[K]) && ...), "a handler parameter's type differs from the description");
    return std::tuple<Ts...>{convert_param<Ts>(a, K, params[K])...};
}

template <const surface::Class& C, std::size_t I>
constexpr std::span<const surface::Param> method_params() {
    return C.methods[I].params;
}

template <const surface::Class& C>
constexpr std::span<const surface::Param> constructor_params() {
    return C.constructor;
}

template <const surface::Class& C, std::size_t I, auto F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        static const ParserNames names = parser_names(C.name, C.methods[I]);
        Args a(names.function, names.names, names.required, args, nargs, kwnames);
        using Params = typename Handler<decltype(F)>::params;
        constexpr auto seq = std::make_index_sequence<std::tuple_size_v<Params>>();
        auto values = convert_all<method_params<C, I>>(a, static_cast<Params*>(nullptr), seq);
        return run<C, I, F>(self, values, seq);
    });
}

template <const surface::Class& C, std::size_t I, auto F>
PyObject* noargs(PyObject* self, PyObject*) {
    static_assert(C.methods[I].params.empty());
    return guard([&]() -> PyObject* {
        std::tuple<> values;
        return run<C, I, F>(self, values, std::index_sequence<>());
    });
}

template <class F>
struct FactoryParams;
template <class R, class... Ts>
struct FactoryParams<R (*)(Ts...)> {
    using type = std::tuple<Ts...>;
};

template <const surface::Class& C, auto F>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const ParserNames names = parser_names({}, surface::Method{C.name, C.constructor, {}, {}, {}});
        Args a(names.function, names.names, names.required, args, kwargs);
        using Params = typename FactoryParams<decltype(F)>::type;
        constexpr auto seq = std::make_index_sequence<std::tuple_size_v<Params>>();
        auto values = convert_all<constructor_params<C>>(a, static_cast<Params*>(nullptr), seq);
        return new_instance(type, std::apply(F, std::move(values)));
    });
}

}  // namespace bind_detail

// The method table of a class (or of the module: a Class without name), one handler per described method in
// the described order. Built once; the table lives for the process.
template <const surface::Class& C, std::size_t... I, auto... F>
PyMethodDef* method_table(Bound<I, F>...) {
    static_assert(sizeof...(I) == C.methods.size(), "every described method needs a handler");
    static_assert([] {
        constexpr std::size_t order[] = {I..., 0};
        for (std::size_t k = 0; k < sizeof...(I); ++k)
            if (order[k] != k) return false;
        return true;
    }(), "handlers must be listed in the described order");
    static std::vector<PyMethodDef> table;
    if (!table.empty()) return table.data();
    const auto add = [&]<std::size_t J, auto G>(Bound<J, G>) {
        const surface::Method& m = C.methods[J];
        const bool self = m.access != surface::Access::None;
        const char* doc = bind_detail::keep(bind_detail::signature_doc(m.name, m.params, self, m.doc));
        if constexpr (C.methods[J].params.empty()) {
            table.push_back({m.name.data(), bind_detail::noargs<C, J, G>, METH_NOARGS, doc});
        } else {
            table.push_back({m.name.data(),
                             reinterpret_cast<PyCFunction>(
                                 reinterpret_cast<void (*)(void)>(bind_detail::fastcall<C, J, G>)),
                             METH_FASTCALL | METH_KEYWORDS, doc});
        }
    };
    (add(Bound<I, F>()), ...);
    (void)add;  // a class without methods
    table.push_back({nullptr, nullptr, 0, nullptr});
    return table.data();
}

// A final class described by C, whose constructor handler `New` returns a new native object, with the
// method table `methods`.
template <const surface::Class& C, auto New, class Native>
PyObject* make_class(PyMethodDef* methods) {
    const std::string qualified = fmt::format("{}.{}", surface::kModuleName, C.name);
    const char* doc = bind_detail::keep(bind_detail::signature_doc(C.name, C.constructor, false, C.doc));
    return make_type(bind_detail::keep(qualified), doc, sizeof(Instance<Native>), bind_detail::construct<C, New>,
                     dealloc_instance<Native>, methods);
}

}  // namespace orvane::py
