#pragma once
// Which release and package a dongle should get, or why it gets none; and the newer of two
// manifests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovra/dongle_firmware/manifest.hpp"
#include "tovra/dongle_firmware/verify.hpp"
#include "tovra/dongle_firmware/version.hpp"

namespace tovra::dongle_firmware {

enum class FirmwareOrigin : std::uint8_t { Unknown, Own, Fenmor };

// What a dongle runs now.
struct CurrentFirmware {
    std::optional<FirmwareVersion> version;  // when the full version is known
    std::uint16_t major = 0;                 // from the dongle's version reply
    std::uint16_t minor = 0;
    std::string variant;          // the reply's 8-byte variant text; not read by the selection
    std::uint16_t ps_config = 0;  // not read by the selection
    std::optional<FirmwareOrigin> origin;
    TrustAnchor trust_anchor = TrustAnchor::Other;  // Other: none usable
};

// In this order; the firmware check maps them one to one onto its own reasons.
enum class SelectionReason : std::uint8_t { UnknownVersion, FenmorFirmware, TestBuildOnly };

struct Selection {
    enum class Kind : std::uint8_t { Update, UpToDate, NotUpdatable };

    Kind kind = Kind::UpToDate;
    std::optional<Release> release;                            // Update
    std::optional<Package> package;                            // Update
    SelectionReason reason = SelectionReason::UnknownVersion;  // NotUpdatable

    static Selection update(Release r, Package p) {
        Selection s;
        s.kind = Kind::Update;
        s.release = std::move(r);
        s.package = std::move(p);
        return s;
    }
    static Selection up_to_date() { return Selection{}; }
    static Selection not_updatable(SelectionReason why) {
        Selection s;
        s.kind = Kind::NotUpdatable;
        s.reason = why;
        return s;
    }

    friend bool operator==(const Selection&, const Selection&) = default;
};

// The newest release on the production channel whose version parses; on a tie the later one in
// the document. None when there is no such release.
const Release* newest_eligible_release(const Manifest& manifest);

// The first package, in list order, built for the dongle's trust anchor whose "from" names the
// dongle's "major.minor"; none for the anchor Other.
const Package* matching_package(std::span<const Package> packages, const CurrentFirmware& current);

Selection select_package(const Manifest& manifest, const CurrentFirmware& current);

// The manifest with the newer newest eligible release; `first` (the fetched one) on a tie.
Verified<Manifest> pick_newest(std::optional<Verified<Manifest>> first, Verified<Manifest> second);

}  // namespace tovra::dongle_firmware
