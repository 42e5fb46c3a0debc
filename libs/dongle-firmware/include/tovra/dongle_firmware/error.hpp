#pragma once
// The error of the dongle firmware catalogue, and the one quoting rule its texts use.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::dongle_firmware {

struct FirmwareError {
    enum class Kind : std::uint8_t {
        Json,                      // text: the JSON reader's error
        UnsupportedSchema,         // schema
        WrongModel,                // text: the model
        InvalidManifest,           // text
        InvalidPublicKey,          // text: the decoder's error
        KeyNotConfigured,          //
        InvalidSignatureEncoding,  // text
        SignatureInvalid,          //
        SizeMismatch,              // expected, actual
        Sha256Mismatch,            //
    };

    Kind kind = Kind::Json;
    std::string text;
    std::uint32_t schema = 0;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;

    static FirmwareError json(std::string text) { return with_text(Kind::Json, std::move(text)); }
    static FirmwareError unsupported_schema(std::uint32_t schema) {
        FirmwareError e;
        e.kind = Kind::UnsupportedSchema;
        e.schema = schema;
        return e;
    }
    static FirmwareError wrong_model(std::string model) {
        return with_text(Kind::WrongModel, std::move(model));
    }
    static FirmwareError invalid_manifest(std::string text) {
        return with_text(Kind::InvalidManifest, std::move(text));
    }
    static FirmwareError invalid_public_key(std::string text) {
        return with_text(Kind::InvalidPublicKey, std::move(text));
    }
    static FirmwareError key_not_configured() { return of(Kind::KeyNotConfigured); }
    static FirmwareError invalid_signature_encoding(std::string text) {
        return with_text(Kind::InvalidSignatureEncoding, std::move(text));
    }
    static FirmwareError signature_invalid() { return of(Kind::SignatureInvalid); }
    static FirmwareError size_mismatch(std::uint64_t expected, std::uint64_t actual) {
        FirmwareError e;
        e.kind = Kind::SizeMismatch;
        e.expected = expected;
        e.actual = actual;
        return e;
    }
    static FirmwareError sha256_mismatch() { return of(Kind::Sha256Mismatch); }

    // The fixed English text, for example "size mismatch: manifest says 4 bytes, got 3".
    std::string message() const;

    friend bool operator==(const FirmwareError&, const FirmwareError&) = default;

  private:
    static FirmwareError of(Kind k) {
        FirmwareError e;
        e.kind = k;
        return e;
    }
    static FirmwareError with_text(Kind k, std::string text) {
        FirmwareError e;
        e.kind = k;
        e.text = std::move(text);
        return e;
    }
};

// The text in double quotes, with a backslash before each double quote and backslash, and control
// characters written as backslash escapes (\n, \t, \r, \0, else \u{1b}); bytes that are not UTF-8
// are written as \x followed by two hexadecimal digits. Every quoted text in our messages goes
// through here, so a model or path from a manifest can never forge a line of a log.
std::string quote(std::string_view text);

}  // namespace tovra::dongle_firmware
