// Writes the type stub `orvane.pyi` of the extension module, from the same surface description the binding
// is built from: every class (final), its constructor and methods with parameter types, defaults and result
// types, the module functions and the internal-failure exception type.
//
// Usage: orvane_stubgen OUTPUT

#include <cstdio>
#include <fstream>
#include <string>

#include "python/surface.hpp"

namespace {

using namespace orvane::py::surface;

std::string annotation(Type type) {
    switch (type) {
        case Type::Int:
        case Type::Int8: return "int";
        case Type::Float: return "float";
        case Type::Bool: return "bool";
        case Type::Str: return "str";
        case Type::Bytes: return "bytes";
        case Type::ByteArray: return "bytearray";
        case Type::IntList: return "Sequence[int]";
        case Type::FloatList: return "Sequence[float]";
        case Type::Engine: return "OrvaneEngine";
        case Type::Callback: return "Callable[[int, str, str | None], object]";
    }
    return "object";
}

std::string parameters(std::span<const Param> params, bool self) {
    std::string out = self ? "self" : "";
    for (const Param& p : params) {
        if (!out.empty()) out.append(", ");
        out.append(p.name).append(": ").append(annotation(p.type));
        if (p.accepts_none()) out.append(" | None");
        if (!p.required()) out.append(" = ").append(p.default_value);
    }
    return out;
}

void docstring(std::string& out, std::string_view doc, const char* indent) {
    if (doc.empty()) return;
    out.append(indent).append("\"\"\"").append(doc).append("\"\"\"\n");
}

void function(std::string& out, const Method& m, bool self, const char* indent) {
    out.append(indent).append("def ").append(m.name).append("(").append(parameters(m.params, self));
    out.append(") -> ").append(m.returns).append(":\n");
    const std::string body_indent = std::string(indent) + "    ";
    docstring(out, m.doc, body_indent.c_str());
    out.append(body_indent).append("...\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane_stubgen OUTPUT\n");
        return 2;
    }
    std::string out;
    out.append("\"\"\"").append(kModuleDoc).append("\"\"\"\n\n");
    out.append("# Generated from the binding's description of the module surface; do not edit.\n\n");
    out.append("from typing import Callable, Sequence, final\n\n\n");
    out.append("class InternalError(BaseException):\n");
    out.append("    \"\"\"A violated internal precondition of native code (an index out of range, an inconsistent "
               "size, a kernel assertion).\"\"\"\n\n\n");
    for (const Class* c : kClasses) {
        out.append("@final\nclass ").append(c->name).append(":\n");
        docstring(out, c->doc, "    ");
        out.append("    def __init__(").append(parameters(c->constructor, true)).append(") -> None: ...\n");
        for (const Method& m : c->methods) {
            out.append("\n");
            function(out, m, true, "    ");
        }
        out.append("\n\n");
    }
    for (const Method& m : kFunctions) function(out, m, false, "");

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out;
    file.close();
    if (!file) {
        std::fprintf(stderr, "orvane_stubgen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
