// Release signatures: an Ed25519 signature over an executable's version,
// SHA-256 and size.
//
// Self-update installs only what the release key signed, so whoever can
// write the shared update state or send a peer offer cannot make an edge
// run code of their choosing: the offer names where to fetch and what to
// expect, the signature decides whether to take it.
//
// The private key is a PEM file as `openssl genpkey -algorithm ed25519`
// writes it; the public key is the base64 of its 32 raw bytes (the setting
// update.public_key); a signature is the base64 of its 64 bytes. Every
// failure throws base::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::update {

// The bytes that are signed: one line per value, so no value can run into
// another.
std::string SignedMessage(std::string_view version, std::string_view sha256Hex, int64_t size);

// Signs with the private key read from keyFile.
std::string SignRelease(const std::string& keyFile, std::string_view version, std::string_view sha256Hex, int64_t size);

// The public key of the private key in keyFile, in the setting's form.
std::string PublicKeyOf(const std::string& keyFile);

// Throws "invalid update public key" for a key that does not decode, and
// "signature verification failed" for a signature that is malformed or does
// not match.
void VerifyRelease(std::string_view publicKeyB64, std::string_view version, std::string_view sha256Hex, int64_t size,
                   std::string_view signatureB64);

// True when the text decodes to an Ed25519 public key.
bool ValidPublicKey(std::string_view publicKeyB64);

// The signature file of an executable: its path followed by ".sig",
// holding the base64 signature on its first line, the signed version on
// the second and, when known, the signed size in bytes on the third (a
// download server publishes the same file beside the executable, so a
// fetcher learns the size before it downloads).
std::string SignaturePath(const std::string& executable);
// The file's text.
std::string SignatureText(const std::string& signatureB64, const std::string& version, int64_t size = 0);
// Writes it through a temporary file renamed into place.
void WriteSignatureFile(const std::string& executable, const std::string& signatureB64, const std::string& version = "",
                        int64_t size = 0);
struct SignatureFile {
  std::string signature;
  std::string version;
  int64_t size = 0;  // 0 when the file states none (or no number)
};
SignatureFile ParseSignatureText(std::string_view text);
// The signature (first line); throws when the file cannot be read.
std::string ReadSignatureFile(const std::string& executable);

// SHA-256 (lowercase hex) and size of a file, read in one pass.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
FileDigest DigestFile(const std::string& path);

}  // namespace torvane::update
