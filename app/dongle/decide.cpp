/*
 * Builds the firmware check the page shows, and an optional install plan, from the dongle's
 * reported version and a verified manifest. Without a manifest the answer is not updatable with no
 * firmware available. Otherwise the manifest's newest eligible release fills the latest label, and
 * the firmware library's package selection decides between up to date, update and not updatable.
 * Only the update case yields a plan, which carries the chosen release, its package and the
 * manifest's source.
 */
#include "dongle/decide.hpp"

#include <fmt/format.h>

#include "tovra/dongle_firmware/select.hpp"

namespace tovra_app_lib::dongle {

namespace fw = tovra::dongle_firmware;

namespace {

// A release's version as the page shows it; a text that does not parse is shown as written.
std::string release_label(const fw::Release& release) {
    if (auto v = fw::FirmwareVersion::parse(release.version)) return v->label();
    return release.version;
}

// Maps the selection reasons one to one; a value outside the listed ones reads as unknown version.
ipc::NotUpdatableReason reason_of(fw::SelectionReason r) {
    switch (r) {
        case fw::SelectionReason::UnknownVersion:
            return ipc::NotUpdatableReason::UnknownVersion;
        case fw::SelectionReason::FenmorFirmware:
            return ipc::NotUpdatableReason::FenmorFirmware;
        case fw::SelectionReason::TestBuildOnly:
            return ipc::NotUpdatableReason::TestBuildOnly;
    }
    return ipc::NotUpdatableReason::UnknownVersion;
}

// The variant's bytes are copied as they are into text for the selector.
std::string variant_text(const DongleVersion& version) {
    return {version.variant.begin(), version.variant.end()};
}

}  // namespace

std::pair<ipc::FirmwareCheck, std::optional<PlannedUpdate>> decide(
    const DongleVersion& version, const std::optional<fw::FirmwareVersion>& current,
    std::optional<ResolvedManifest> manifest) {
    ipc::FirmwareCheck check;
    // Without a full version the page shows major.minor; major 3 and minor 14 give "3.14".
    check.current = current ? current->label() : fmt::format("{}.{}", version.major, version.minor);
    if (!manifest) {
        check.decision = ipc::CheckDecision::NotUpdatable;
        check.reason = ipc::NotUpdatableReason::NoFirmwareAvailable;
        // The source reads as bundled even though no manifest was found at all.
        check.source = ipc::FirmwareSource::Bundled;
        return {std::move(check), std::nullopt};
    }
    check.source = manifest->source;
    const fw::Manifest& doc = manifest->manifest.get();
    // latest is set before selection; an update overwrites it with the chosen release's label,
    // which may differ from the newest eligible one.
    if (const fw::Release* newest = fw::newest_eligible_release(doc)) {
        check.latest = release_label(*newest);
    }
    fw::CurrentFirmware selector;
    selector.version = current;
    selector.major = version.major;
    selector.minor = version.minor;
    selector.variant = variant_text(version);
    selector.ps_config = version.ps_config;
    selector.trust_anchor = fw::TrustAnchor::AdkReference;
    auto selection = fw::select_package(doc, selector);
    std::optional<PlannedUpdate> plan;
    switch (selection.kind) {
        case fw::Selection::Kind::UpToDate:
            check.decision = ipc::CheckDecision::UpToDate;
            break;
        case fw::Selection::Kind::Update:
            check.decision = ipc::CheckDecision::Update;
            check.latest = release_label(*selection.release);
            // The update case dereferences both the selection's release and its package, so a
            // selection of this kind must carry both.
            plan = PlannedUpdate{std::move(*selection.release), std::move(*selection.package),
                                 manifest->source};
            break;
        case fw::Selection::Kind::NotUpdatable:
            check.decision = ipc::CheckDecision::NotUpdatable;
            check.reason = reason_of(selection.reason);
            break;
    }
    return {std::move(check), std::move(plan)};
}

}  // namespace tovra_app_lib::dongle
