// AES-256-CBC with PKCS#7 padding, whole or as a stream.
//
// Decryption removes as many bytes as the last plaintext byte says and does not check the padding
// bytes themselves: media blobs are authenticated by their MAC before anyone trusts the plaintext,
// and senders in the wild are not strict about the pad bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/util/base/result.hpp"

namespace orvane::cbcutil {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kBlockSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kIVSize = 16;

// Errors: "failed to initialize AES cipher: ..." for a key that is not 32 bytes or an IV that is
// not 16.
base::Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Errors: "ciphertext isn't a multiple of block size: N / 16" (also for an empty ciphertext),
// "padding is greater then the length: P / N".
base::Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Decryption of many short ciphertexts under one key (records of a collection, say): the cipher
// context and key schedule are made once, and each message sets only its IV. Same results and
// errors as Decrypt. Not safe for concurrent use.
class KeyedDecrypter {
 public:
  static base::Result<KeyedDecrypter> New(ByteView key);
  KeyedDecrypter(KeyedDecrypter&&) noexcept;
  KeyedDecrypter& operator=(KeyedDecrypter&&) noexcept;
  ~KeyedDecrypter();

  // Replaces out with the plaintext.
  base::Error Decrypt(ByteView iv, ByteView ciphertext, Bytes& out);

 private:
  struct Impl;
  explicit KeyedDecrypter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Encryption in pieces: Update any number of times, then Final once. Not safe for concurrent use.
class Encrypter {
 public:
  static base::Result<Encrypter> New(ByteView key, ByteView iv);
  Encrypter(Encrypter&&) noexcept;
  Encrypter& operator=(Encrypter&&) noexcept;
  ~Encrypter();

  // Encrypts in into out, which must have room for in.size() + kBlockSize bytes; returns how many
  // bytes were written (whole blocks; a partial block waits for the next call).
  base::Result<size_t> Update(ByteView in, uint8_t* out);
  // Pads and writes the last block (always exactly kBlockSize bytes) into out.
  base::Result<size_t> Final(uint8_t* out);

 private:
  struct Impl;
  explicit Encrypter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decryption in pieces. The plaintext's tail that padding may still remove (up to kHoldBack
// bytes) is held back until Final, so everything Update writes is final plaintext.
class Decrypter {
 public:
  static constexpr size_t kHoldBack = 256;

  static base::Result<Decrypter> New(ByteView key, ByteView iv);
  Decrypter(Decrypter&&) noexcept;
  Decrypter& operator=(Decrypter&&) noexcept;
  ~Decrypter();

  // Decrypts in; out must have room for in.size() + kBlockSize + kHoldBack bytes. Returns the
  // bytes written.
  base::Result<size_t> Update(ByteView in, uint8_t* out);
  // Checks the total length and strips the padding; writes at most kHoldBack bytes into out.
  // Errors as for Decrypt.
  base::Result<size_t> Final(uint8_t* out);

 private:
  struct Impl;
  explicit Decrypter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::cbcutil
