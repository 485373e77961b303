// Build-time tool: turns a file into a C++ unit holding its bytes, optionally
// Brotli-compressed, behind a function quorvel::resources::<name>().
//
//   embed_resource [--brotli] <name> <input file> <output .cpp>

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, in.size(),
                               in.data(), &size, out.data()))
        return false;
    out.resize(size);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool brotli = false;
    if (!args.empty() && args.front() == "--brotli") {
        brotli = true;
        args.erase(args.begin());
    }
    if (args.size() != 3) {
        std::cerr << "usage: embed_resource [--brotli] <name> <input> <output.cpp>\n";
        return 2;
    }
    const std::string& name = args[0];
    std::vector<unsigned char> bytes;
    if (!read_file(args[1], bytes)) {
        std::cerr << "embed_resource: cannot read " << args[1] << '\n';
        return 1;
    }
    if (brotli) {
        std::vector<unsigned char> packed;
        if (!compress(bytes, packed)) {
            std::cerr << "embed_resource: Brotli compression of " << args[1] << " failed\n";
            return 1;
        }
        bytes.swap(packed);
    }

    const std::string temporary = args[2] + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "// Generated from " << args[1] << (brotli ? " (Brotli)" : "") << ". Do not edit.\n"
            << "#include <span>\n\nnamespace quorvel::resources {\nnamespace {\n"
            << "const unsigned char bytes[" << (bytes.empty() ? 1 : bytes.size()) << "] = {";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            out << (i % 20 == 0 ? "\n    " : "") << static_cast<unsigned>(bytes[i]) << ',';
        }
        out << "\n};\n}  // namespace\n\nstd::span<const unsigned char> " << name << "() {\n"
            << "    return {bytes, " << bytes.size() << "};\n}\n\n}  // namespace quorvel::resources\n";
        if (!out) {
            std::cerr << "embed_resource: cannot write " << temporary << '\n';
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), args[2].c_str()) != 0) {
        std::cerr << "embed_resource: cannot replace " << args[2] << '\n';
        return 1;
    }
    return 0;
}
