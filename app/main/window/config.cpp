/*
 * Builds the shell's AppConfig: product identity, one main window, the content security policy,
 * the embedded assets with their icon, the updater settings, the plug-in capabilities and the URL
 * scope. build_config stops with an error text before building anything else when the version is
 * not MAJOR.MINOR.PATCH. The icon is scaled from the embedded favicon when it decodes, and drawn
 * otherwise.
 */
#include "main/window/config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "tovra/shell/assets.hpp"

#ifndef TOVRA_UPDATER_ENDPOINT
// These defaults apply only when the build does not define the macros.
#define TOVRA_UPDATER_ENDPOINT "https://updates.tovra.com/desktop/stable/latest.json"
#endif
#ifndef TOVRA_UPDATER_PUBKEY
#define TOVRA_UPDATER_PUBKEY ""
#endif

namespace tovra_app_lib {
namespace {

using tovra::shell::AppConfig;
using tovra::shell::Icon;

constexpr int icon_size = 32;

// Accepts "MAJOR.MINOR.PATCH" with optional pre-release and build parts.
bool is_semver(std::string_view v) {
    // core is the text before the first '-' or '+'; whatever follows is not checked.
    const auto core_end = v.find_first_of("-+");
    const std::string_view core = v.substr(0, core_end);
    int parts = 0;
    // Runs once per dot-separated part. Because start may equal the size, a trailing dot yields an
    // empty part, which is rejected. Example: "1.2.3-rc" gives core "1.2.3" and three parts, so it
    // is accepted; "1.02.3" fails on its leading zero, and "1.2" has only two parts.
    for (std::size_t start = 0; start <= core.size(); ++parts) {
        auto dot = core.find('.', start);
        if (dot == std::string_view::npos) dot = core.size();
        const auto part = core.substr(start, dot - start);
        if (part.empty() ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (part.size() > 1 && part[0] == '0'))
            return false;
        start = dot + 1;
    }
    return parts == 3;
}

// The window icon: the page icon scaled to 32 x 32 RGBA; a plain white rounded square with the
// black mark when the page carries no icon.
Icon window_icon(const tovra::shell::AssetTable& assets) {
    Icon icon{icon_size, icon_size, std::vector<std::uint8_t>(icon_size * icon_size * 4)};
    if (const auto* favicon = assets.find("/favicon.png")) {
        // When the favicon does not decompress or decode, control falls through to the drawn icon.
        if (auto png = tovra::shell::brotli_decompress(favicon->brotli)) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            const bool ok = gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr) &&
                            gdk_pixbuf_loader_close(loader, nullptr);
            GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
            if (full) {
                // Alpha is added when missing, so every pixel is four bytes, as the row copy below
                // assumes.
                GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(full)
                                      ? g_object_ref(full)
                                      : gdk_pixbuf_add_alpha(full, FALSE, 0, 0, 0);
                GdkPixbuf* small =
                    gdk_pixbuf_scale_simple(rgba, icon_size, icon_size, GDK_INTERP_HYPER);
                // The rowstride may be larger than 32*4, so rows are copied one at a time and any
                // padding is skipped.
                const int stride = gdk_pixbuf_get_rowstride(small);
                const guint8* pixels = gdk_pixbuf_read_pixels(small);
                for (int y = 0; y < icon_size; ++y)
                    std::copy_n(pixels + y * stride, icon_size * 4,
                                icon.rgba.begin() + y * icon_size * 4);
                // full belongs to the loader, so only the new references (small, rgba and the
                // loader itself) are dropped.
                g_object_unref(small);
                g_object_unref(rgba);
                g_object_unref(loader);
                return icon;
            }
            g_object_unref(loader);
        }
    }
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            auto* px = &icon.rgba[(y * icon_size + x) * 4];
            // rounded square of radius 6
            const int cx = std::clamp(x, 6, icon_size - 7), cy = std::clamp(y, 6, icon_size - 7);
            const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 36;
            // the mark: a bar and a stem
            const bool mark =
                (y >= 8 && y < 12 && x >= 8 && x < 24) || (x >= 14 && x < 18 && y >= 8 && y < 24);
            const std::uint8_t v = mark ? 0 : 255;
            px[0] = px[1] = px[2] = v;
            px[3] = inside ? 255 : 0;
        }
    }
    return icon;
}

}  // namespace

// The directives are joined into one header value, each ending in "; " except the last.
std::string content_security_policy() {
    return "default-src 'self'; "
           "script-src 'self' 'unsafe-inline'; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: asset: http://tovra.localhost; "
           "font-src 'self'; "
           "connect-src 'self' ipc: http://ipc.localhost; "
           "object-src 'none'; "
           "frame-src 'none'; "
           "base-uri 'self'; "
           "form-action 'none'";
}

std::expected<AppConfig, std::string> build_config() {
    AppConfig config;
    config.product_name = "Tovra App";
    config.version = app_version;
    // Checked before any other field is filled in, so a bad version yields only the error text.
    if (!is_semver(config.version))
        return std::unexpected("version " + config.version + " is not a semantic version");
    config.identifier = "com.tovra.desktop";
    config.package_name = "tovra-app";
    config.description = "Tovra App \u2014 desktop companion for Tovra headphones";
    config.authors = "Tovra Oy";

    tovra::shell::WindowConfig window;
    window.label = "main";
    window.title = "Tovra App";
    window.url = "/";
    window.width = 1024;
    window.height = 720;
    window.min_width = 900;
    window.min_height = 640;
    window.center = true;
    config.windows.push_back(window);

    config.csp = content_security_policy();
    config.assets = &embedded_assets();
    config.icon = window_icon(*config.assets);

    config.updater.endpoints = {TOVRA_UPDATER_ENDPOINT};
    config.updater.pubkey = TOVRA_UPDATER_PUBKEY;
    // Passed to the updater as its Windows install mode.
    config.updater.windows = {{"installMode", "passive"}};

    // The plug-in commands the page may call, all to window "main" only.
    config.capabilities.push_back({"default",
                                   {"main"},
                                   {
                                       "plugin:event|listen",
                                       "plugin:event|unlisten",
                                       "plugin:app|version",
                                       "plugin:app|name",
                                       "plugin:resources|close",
                                       "plugin:updater|check",
                                       "plugin:updater|download",
                                       "plugin:updater|install",
                                       "plugin:updater|download_and_install",
                                       "plugin:process|restart",
                                       "plugin:opener|open_url",
                                   }});
    config.url_scope = {
        "https://privacy.tovra.com/*",
        "https://tovra.com/*",
        "https://shop.tovra.com/*",
        "x-apple.systempreferences:*",
        "mailto:*",
    };
    return config;
}

}  // namespace tovra_app_lib
