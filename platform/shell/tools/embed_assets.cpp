// Build step: turns the page's build output into the compiled asset table.
//
//   tovra_embed_assets --dir <page build> --out <table.cpp> --blobs <dir> --function <ns::name>
//
// Every file under --dir becomes one entry keyed by its URL path, stored Brotli-compressed in a
// blob file under --blobs (named by the input's SHA-256, so unchanged files are not compressed
// again) that the generated source embeds. The generated source defines
// `const tovra::shell::AssetTable& <ns::name>()`. Script modules (".js") get a policy hash source
// each, and every HTML file the hash sources of its inline scripts; both over the text with CR LF
// and lone CR turned into LF. The output is rewritten only when its text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool write_if_changed(const fs::path& p, const std::string& text) {
    if (fs::exists(p) && read_file(p) == text) return true;
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

std::string sha256_raw(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return {reinterpret_cast<char*>(digest), sizeof digest};
}

std::string hex(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string normalize_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string hash_source(const std::string& script) {
    const std::string digest = sha256_raw(normalize_line_ends(script));
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(digest.data()),
                                  static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
           "'";
}

// The texts of the inline scripts (no src attribute) of an HTML document.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::regex src_attr(R"((^|\s)src\s*=)");
    std::vector<std::string> out;
    for (std::size_t pos = 0; (pos = lower.find("<script", pos)) != std::string::npos;) {
        const auto open_end = lower.find('>', pos);
        if (open_end == std::string::npos) break;
        const auto close = lower.find("</script", open_end);
        if (close == std::string::npos) break;
        const std::string attrs = lower.substr(pos + 7, open_end - pos - 7);
        if (!std::regex_search(attrs, src_attr))
            out.push_back(html.substr(open_end + 1, close - open_end - 1));
        pos = close + 8;
    }
    return out;
}

bool brotli(const std::string& in, bool text, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string cxx_literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

struct Entry {
    std::string path;
    fs::path blob;
    std::size_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* key : {"--dir", "--out", "--blobs", "--function"}) {
        if (!args.count(key)) {
            std::fprintf(stderr,
                         "usage: %s --dir DIR --out FILE.cpp --blobs DIR --function NS::NAME\n",
                         argv[0]);
            return 2;
        }
    }
    const fs::path dir = args["--dir"];
    const fs::path blobs = fs::absolute(args["--blobs"]);
    const std::string function = args["--function"];
    std::error_code ec;
    fs::create_directories(blobs, ec);
    if (!fs::is_directory(dir)) {
        std::fprintf(stderr, "embed_assets: %s is not a directory\n", dir.c_str());
        return 1;
    }

    std::vector<Entry> entries;
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> inline_hashes;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file()) continue;
        const std::string rel = fs::relative(item.path(), dir).generic_string();
        const std::string path = "/" + rel;
        const std::string data = read_file(item.path());
        const std::string ext = item.path().extension().string();
        if (ext == ".js") script_hashes.push_back(hash_source(data));
        if (ext == ".html") {
            for (const auto& script : inline_scripts(data))
                inline_hashes[path].push_back(hash_source(script));
            std::sort(inline_hashes[path].begin(), inline_hashes[path].end());
        }
        const fs::path blob = blobs / (hex(sha256_raw(data)) + ".br");
        if (!fs::exists(blob)) {
            std::string packed;
            const bool text =
                ext == ".js" || ext == ".css" || ext == ".html" || ext == ".json" || ext == ".svg";
            if (!brotli(data, text, packed) || !write_if_changed(blob, packed)) {
                std::fprintf(stderr, "embed_assets: cannot compress %s\n", item.path().c_str());
                return 1;
            }
        }
        entries.push_back({path, blob, fs::file_size(blob)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    std::sort(script_hashes.begin(), script_hashes.end());

    const auto split = function.rfind("::");
    const std::string ns = split == std::string::npos ? "" : function.substr(0, split);
    const std::string name = split == std::string::npos ? function : function.substr(split + 2);
    std::string tag;
    for (char c : function) tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

    std::ostringstream out;
    out << "// Generated by tovra_embed_assets from " << dir.generic_string() << "; do not edit.\n"
        << "#include \"tovra/shell/assets.hpp\"\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string sym = "tovra_blob_" + tag + "_" + std::to_string(i);
        out << "asm(\".pushsection .rodata\\n.balign 16\\n"
            << sym << ":\\n.incbin \\\"" << entries[i].blob.generic_string()
            << "\\\"\\n.popsection\\n\");\n"
            << "extern \"C\" const unsigned char " << sym << "[];\n";
    }
    out << "\nnamespace {\nusing tovra::shell::Asset;\nusing tovra::shell::InlineScriptHashes;\n";
    if (!entries.empty()) {
        out << "const Asset assets[] = {\n";
        for (std::size_t i = 0; i < entries.size(); ++i)
            out << "    {" << cxx_literal(entries[i].path) << ", {tovra_blob_" << tag << "_" << i
                << ", " << entries[i].size << "}},\n";
        out << "};\n";
    }
    if (!script_hashes.empty()) {
        out << "constexpr std::string_view script_hashes[] = {\n";
        for (const auto& h : script_hashes) out << "    " << cxx_literal(h) << ",\n";
        out << "};\n";
    }
    std::size_t k = 0;
    for (const auto& [path, hashes] : inline_hashes) {
        if (hashes.empty()) continue;
        out << "constexpr std::string_view inline_" << k++ << "[] = {";
        for (const auto& h : hashes) out << cxx_literal(h) << ", ";
        out << "};\n";
    }
    if (k) {
        out << "const InlineScriptHashes inline_hashes[] = {\n";
        k = 0;
        for (const auto& [path, hashes] : inline_hashes)
            if (!hashes.empty())
                out << "    {" << cxx_literal(path) << ", inline_" << k++ << "},\n";
        out << "};\n";
    }
    out << "}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n";
    out << "const tovra::shell::AssetTable& " << name << "() {\n"
        << "    static const tovra::shell::AssetTable table{" << (entries.empty() ? "{}" : "assets")
        << ", " << (script_hashes.empty() ? "{}" : "script_hashes") << ", "
        << (k ? "inline_hashes" : "{}") << "};\n"
        << "    return table;\n}\n";
    if (!ns.empty()) out << "}  // namespace " << ns << "\n";

    if (!write_if_changed(args["--out"], out.str())) {
        std::fprintf(stderr, "embed_assets: cannot write %s\n", args["--out"].c_str());
        return 1;
    }
    return 0;
}
