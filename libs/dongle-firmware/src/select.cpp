/*
 * Decides what a dongle should be offered. select_package first refuses dongles of Fenmor or
 * Unknown origin, then compares the current firmware with the newest production release. It offers
 * an update only when the dongle is older and a package matches both its trust anchor and its
 * major.minor; otherwise it scans the test releases only to choose the reason for refusing.
 * pick_newest uses the same newest-release choice to keep one of two verified manifests.
 */
#include "tovra/dongle_firmware/select.hpp"

#include <algorithm>

namespace tovra::dongle_firmware {

namespace {

// What the dongle runs against a release version: by full version when the dongle's is known,
// else by (major, minor) alone.
std::strong_ordering compare(const CurrentFirmware& current, const FirmwareVersion& release) {
    // Example: a dongle reporting 1.4 with no full version equals release 1.4.2 and so counts as
    // up to date. The 16-bit fields are widened so that they compare with the 32-bit release
    // numbers.
    if (current.version) return *current.version <=> release;
    if (auto c = std::uint32_t{current.major} <=> release.major; c != 0) return c;
    return std::uint32_t{current.minor} <=> release.minor;
}

}  // namespace

const Release* newest_eligible_release(const Manifest& manifest) {
    const Release* best = nullptr;
    std::optional<FirmwareVersion> best_version;
    for (const auto& r : manifest.releases) {
        if (r.channel != Channel::Production) continue;
        const auto v = FirmwareVersion::parse(r.version);
        if (!v) continue;
        // >= so that the later of two equal versions wins.
        if (!best_version || *v >= *best_version) {
            best = &r;
            best_version = v;
        }
    }
    return best;
}

const Package* matching_package(std::span<const Package> packages, const CurrentFirmware& current) {
    if (current.trust_anchor == TrustAnchor::Other) return nullptr;
    // Example: major 2 and minor 3 give "2.3", which is matched as exact text against each from
    // entry.
    const std::string key = std::to_string(current.major) + '.' + std::to_string(current.minor);
    for (const auto& p : packages) {
        if (p.trust_anchor == current.trust_anchor &&
            std::find(p.from.begin(), p.from.end(), key) != p.from.end()) {
            return &p;
        }
    }
    return nullptr;
}

Selection select_package(const Manifest& manifest, const CurrentFirmware& current) {
    // An empty origin matches neither test, so such a dongle goes on to the same checks as one of
    // Own origin.
    if (current.origin == FirmwareOrigin::Fenmor) {
        return Selection::not_updatable(SelectionReason::FenmorFirmware);
    }
    if (current.origin == FirmwareOrigin::Unknown) {
        return Selection::not_updatable(SelectionReason::UnknownVersion);
    }

    if (const Release* newest = newest_eligible_release(manifest)) {
        // The parse cannot fail here, because newest_eligible_release only returns releases whose
        // version parses.
        const auto order = compare(current, *FirmwareVersion::parse(newest->version));
        // Up to date holds even when no package matches. A dongle newer than the newest release,
        // or older but without a matching package, falls through to the test scan.
        if (order == 0) return Selection::up_to_date();
        if (order < 0) {
            if (const Package* p = matching_package(newest->packages, current)) {
                return Selection::update(*newest, *p);
            }
        }
    }

    // Nothing on the production channel fits: tell a dongle that only a test build would update
    // apart from one we know nothing for.
    for (const auto& r : manifest.releases) {
        if (r.channel != Channel::Test) continue;
        const auto v = FirmwareVersion::parse(r.version);
        // Only test releases newer than the dongle are considered.
        if (!v || compare(current, *v) >= 0) continue;
        if (matching_package(r.packages, current)) {
            return Selection::not_updatable(SelectionReason::TestBuildOnly);
        }
    }
    return Selection::not_updatable(SelectionReason::UnknownVersion);
}

Verified<Manifest> pick_newest(std::optional<Verified<Manifest>> first, Verified<Manifest> second) {
    if (!first) return second;
    const Release* a = newest_eligible_release(first->get());
    const Release* b = newest_eligible_release(second.get());
    // A second manifest with no eligible release never replaces the first, even when the first has
    // none either.
    if (!b) return std::move(*first);
    if (!a) return second;
    // The comparison is strict, so equal newest versions keep first.
    if (*FirmwareVersion::parse(a->version) < *FirmwareVersion::parse(b->version)) return second;
    return std::move(*first);
}

}  // namespace tovra::dongle_firmware
