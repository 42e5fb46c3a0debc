/*
 * Builds firmware upgrade files byte by byte and checks what inspect_dfu_file makes of them. A
 * file is a header, which is a seven-byte magic, a version character, a big-endian 32-bit body
 * length and a body whose first 8 bytes are the variant, followed by sections of an 8-byte tag, a
 * 32-bit length and data. The header and section helpers can claim lengths that do not match the
 * bytes they append. The tests cover the variant text, the SHA-256 digest compared with the
 * openssl tool's, each refusal and the byte offset it reports, length sums that would wrap in 32
 * bits, and the size limit.
 */
#include "tovra/firmware/dfu_file.hpp"

#include <gtest/gtest.h>

#include "rig.hpp"

namespace tovra::firmware {
namespace {

using testing::Bytes;
using testing::bytes_of;

// Writes the most significant byte first, so 0x00000102 becomes 00 00 01 02.
void put_be32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// "APPUHDR" + version + header length + body; the body begins with the 8 variant bytes.
Bytes header(std::string_view body, char version = '1', std::optional<std::uint32_t> len = {}) {
    // The magic and the version character make 8 bytes and the length adds 4, so header(kBody) is
    // 8 + 4 + 28 = 40 bytes.
    Bytes b = bytes_of("APPUHDR");
    b.push_back(static_cast<std::uint8_t>(version));
    // With no len the claimed length is the real body size; a given len lets a case lie about it.
    put_be32(b, len.value_or(static_cast<std::uint32_t>(body.size())));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Tag, length, data; the length may lie.
Bytes section(std::string_view tag, std::string_view data, std::optional<std::uint32_t> len = {}) {
    // With the 8-byte tags used here, a section's own tag and length take 12 bytes before its
    // data.
    Bytes b = bytes_of(tag);
    put_be32(b, len.value_or(static_cast<std::uint32_t>(data.size())));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An 8-byte variant followed by 20 bytes of 0x01, 28 bytes in all, so the header holds more than
// the variant.
const std::string kBody = "HQZ703AB" + std::string(20, '\x01');

TEST(DfuFile, ValidFilesGiveVariantAndDigest) {
    testing::TempDir dir;
    // The cases are a single footer that carries data, data sections that include an empty one,
    // and a body that is only the variant followed by two footer-tagged sections, where only the
    // last one must be the footer.
    const Bytes files[] = {
        cat({header(kBody), section("APPUPFTR", "sig")}),
        cat({header(kBody), section("PARTDATA", std::string(1000, 'x')), section("PARTDATA", ""),
             section("APPUPFTR", "")}),
        // The footer's tag is tested only where it ends the file.
        cat({header("HQZ703AB"), section("APPUPFTR", "x"), section("APPUPFTR", "yy")}),
    };
    for (const auto& file : files) {
        const auto info = inspect_dfu_file(file);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->variant, "HQZ703AB");
        testing::write_file(dir / "f.bin", file);
        // The expected digest is the openssl tool's result over the same bytes written to disk;
        // with -r its output starts with the hex digest.
        const auto expected =
            testing::openssl_output("dgst -sha256 -r '" + (dir / "f.bin").string() + "'");
        // Only the first 64 characters are compared, so inspect_dfu_file must give lowercase hex
        // exactly as openssl prints it.
        EXPECT_EQ(info->sha256, expected.substr(0, 64));
        EXPECT_EQ(info->sha256.size(), 64U);
    }
}

TEST(DfuFile, VariantKeepsZerosAndReplacesInvalidUtf8) {
    struct Case {
        std::string raw;
        std::string text;
    };
    // Each raw text is exactly 8 bytes, so the body holds only the variant. Zero bytes pass
    // through unchanged. Each ill-formed UTF-8 run becomes U+FFFD: a sequence that starts well but
    // is cut short, such as E2 82, gives one replacement, while bytes that cannot continue what
    // came before (F0 80, the surrogate ED A0, C0, F5, F8) give one each. That is how the fourth
    // case reaches six replacements.
    const Case cases[] = {
        {std::string("NAME\0\0\0\0", 8), std::string("NAME\0\0\0\0", 8)},
        {"ZAB\xFF\xC3(\xE2\x82", "ZAB\uFFFD\uFFFD(\uFFFD"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98", "\u00e4\u20ac\uFFFD"},
        {"\xF0\x80\x80\xED\xA0\x80 x", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD x"},
        {"\xC0\xAF\xF5\xF8zzzz", "\uFFFD\uFFFD\uFFFD\uFFFDzzzz"},
    };
    for (const auto& c : cases) {
        const auto info = inspect_dfu_file(cat({header(c.raw), section("APPUPFTR", "")}));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->variant, c.text);
    }
}

TEST(DfuFile, FaultsAndTheirTexts) {
    const Bytes one_section = cat({header(kBody), section("PARTDATA", "abcdef")});
    // The offset where the second section starts: 40 header bytes plus 12 + 6 for the first
    // section, which is 58.
    const std::uint64_t second = header(kBody).size() + section("PARTDATA", "abcdef").size();
    struct Case {
        const char* what;
        Bytes file;
        DfuFileError error;
    };
    // Anything shorter than the 12-byte prefix, a wrong magic, a version that is not a digit, a
    // claimed length below the 8 variant bytes, or a body that runs past the end all count as no
    // header. The overrun offset is where the faulty section starts, also when fewer than 12 bytes
    // remain for its tag and length.
    const Case cases[] = {
        {"empty", {}, DfuFileError::no_header()},
        {"11 bytes", bytes_of(std::string_view("APPUHDR1\0\0\0", 11)), DfuFileError::no_header()},
        {"wrong magic",
         cat({bytes_of("APPUHDRX"), Bytes{0, 0, 0, 8}, bytes_of("VARIANT!"),
              section("APPUPFTR", "")}),
         DfuFileError::no_header()},
        {"version not a digit", cat({header(kBody, 'a'), section("APPUPFTR", "")}),
         DfuFileError::no_header()},
        {"header length 7", cat({header("1234567", '5'), section("APPUPFTR", "")}),
         DfuFileError::no_header()},
        {"header past the end", cat({header(kBody, '1', 29)}), DfuFileError::no_header()},
        {"only the header", header(kBody), DfuFileError::no_footer()},
        {"second section 1 byte long", cat({one_section, section("PARTDATA", "xyz", 4)}),
         DfuFileError::section_overrun(second)},
        {"5 bytes after the last section", cat({one_section, bytes_of("APPUP")}),
         DfuFileError::section_overrun(second)},
        {"last tag not the footer", cat({one_section, section("APPUPFTX", "")}),
         DfuFileError::no_footer()},
        {"no footer at the end", one_section, DfuFileError::no_footer()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = inspect_dfu_file(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(DfuFileError::no_header().message(),
              "no APPUHDR header: not a Qualcomm DFU upgrade file");
    EXPECT_EQ(DfuFileError::no_footer().message(),
              "the file does not end with the APPUPFTR footer");
    EXPECT_EQ(DfuFileError::section_overrun(48).message(),
              "section at byte 48 runs past the end of the file");
}

// Lengths whose sums wrap in 32 bits: a 12-byte file that claims a huge header would have its
// variant read past the end, and a section claiming 2^32 - 12 bytes would point back at itself.
TEST(DfuFile, LengthsNearTwoToThe32Stay64Bit) {
    const Bytes head = header(kBody);
    struct Case {
        const char* what;
        Bytes file;
        DfuFileError error;
    };
    std::vector<Case> cases;
    // For example, 0xFFFFFFF4 + 12 is exactly 2^32, which is 0 in 32-bit arithmetic, and
    // 0xFFFFFFF5 + 12 is 1. Each of these claims must still be refused as having no header,
    // whether or not a footer follows.
    for (const std::uint32_t h : {0xFFFFFFFFU, 0xFFFFFFF4U, 0xFFFFFFF5U, 0xFFFFFFF0U}) {
        Bytes only = bytes_of("APPUHDR1");
        put_be32(only, h);
        cases.push_back({"12-byte header claim", only, DfuFileError::no_header()});
        cases.push_back({"header claim before a footer",
                         cat({only, bytes_of("VARIANT!"), section("APPUPFTR", "")}),
                         DfuFileError::no_header()});
    }
    // Each claim, including 0x80000000, must be reported at offset 40, where that section starts,
    // rather than being wrapped into a valid position.
    for (const std::uint32_t n :
         {0xFFFFFFFFU, 0xFFFFFFF4U, 0xFFFFFFF3U, 0xFFFFFFF0U, 0x80000000U}) {
        cases.push_back({"section claim",
                         cat({head, section("PARTDATA", "", n), section("APPUPFTR", "")}),
                         DfuFileError::section_overrun(head.size())});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = inspect_dfu_file(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(DfuFile, SixteenMebibytesAtMost) {
    const Bytes head = header(kBody);
    const Bytes foot = section("APPUPFTR", "");
    Bytes file = head;
    // The final 12 is the data section's own tag and length, so head, that section, its data and
    // the footer add up to exactly kMaxDfuFileSize.
    const std::size_t data = kMaxDfuFileSize - head.size() - foot.size() - 12;
    const Bytes big = section("PARTDATA", "", static_cast<std::uint32_t>(data));
    file.insert(file.end(), big.begin(), big.end());
    file.resize(file.size() + data, 0xA5);
    file.insert(file.end(), foot.begin(), foot.end());
    ASSERT_EQ(file.size(), kMaxDfuFileSize);
    EXPECT_TRUE(inspect_dfu_file(file));

    // One byte over the limit makes 16777217 bytes, so the limit is 16 MiB. The error is the size
    // fault rather than a section or footer fault.
    file.push_back(0);
    const auto r = inspect_dfu_file(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "file is 16777217 bytes, more than any firmware image");
}

}  // namespace
}  // namespace tovra::firmware
