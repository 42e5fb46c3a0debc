#pragma once
// The test a local firmware file must pass before it is staged: the frame of a Qualcomm upgrade
// file ("APPUHDR" header, sections, "APPUPFTR" footer ending the file). Section contents are not
// examined; a staged file is sent as it is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tovra::firmware {

inline constexpr std::size_t kMaxDfuFileSize = 16 * 1024 * 1024;

struct DfuFileInfo {
    std::string
        variant;         // header body's first 8 bytes as UTF-8, invalid bytes as U+FFFD, untrimmed
    std::string sha256;  // of the whole file, 64 lower-case hex digits

    friend bool operator==(const DfuFileInfo&, const DfuFileInfo&) = default;
};

struct DfuFileError {
    enum class Kind : std::uint8_t { TooLarge, NoHeader, SectionOverrun, NoFooter };

    Kind kind = Kind::NoHeader;
    std::uint64_t value = 0;  // TooLarge: the file length; SectionOverrun: the section's offset

    static DfuFileError too_large(std::uint64_t length) { return {Kind::TooLarge, length}; }
    static DfuFileError no_header() { return {Kind::NoHeader, 0}; }
    static DfuFileError section_overrun(std::uint64_t offset) {
        return {Kind::SectionOverrun, offset};
    }
    static DfuFileError no_footer() { return {Kind::NoFooter, 0}; }

    std::string message() const;

    friend bool operator==(const DfuFileError&, const DfuFileError&) = default;
};

std::expected<DfuFileInfo, DfuFileError> inspect_dfu_file(std::span<const std::uint8_t> file);

}  // namespace tovra::firmware
