#pragma once
// Per-user directories after the XDG base-directory and user-dirs conventions.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tovra/shell/app_handle.hpp"

namespace tovra::shell {

class XdgPathResolver final : public PathResolver {
  public:
    using Env = std::function<std::optional<std::string>(const char*)>;

    // `identifier` names the per-user directories; `resource_dir` is where the executable's
    // resources live. `env` reads the environment (the process environment by default).
    XdgPathResolver(std::string identifier, std::filesystem::path resource_dir, Env env = {});

    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    std::expected<std::filesystem::path, std::string> app_cache_dir() const override;
    std::expected<std::filesystem::path, std::string> app_log_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> download_dir() const override;

  private:
    std::expected<std::filesystem::path, std::string> home() const;
    std::expected<std::filesystem::path, std::string> base(const char* var,
                                                           const char* fallback) const;

    std::string identifier_;
    std::filesystem::path resource_dir_;
    Env env_;
};

// The value of XDG_<NAME>_DIR in a user-dirs.dirs text, with "$HOME" expanded; none when absent.
// Values must be quoted and either absolute or start with "$HOME/" (the file's own rules).
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view name,
                                                    const std::filesystem::path& home);

}  // namespace tovra::shell
