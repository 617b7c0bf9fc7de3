// SPDX-License-Identifier: MPL-2.0
// RSA key generation from the operating system's secure random source, and the primality
// tests it rests on: trial division by the small primes, then Miller–Rabin with random bases.
//
// The primes are probable primes in the manner of FIPS 186-4 B.3.3: each has its two top bits
// set (so that p * q has exactly the requested size), p - 1 and q - 1 are prime to e, p and q
// differ in their top 100 bits, and d = e^-1 mod lcm(p - 1, q - 1) is larger than 2^(bits/2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "ua/security/bignum.h"

namespace varo::ua {

struct TRsaKeyMaterial {
  TLInt n, e, d, p, q, dp, dq, qinv;
};

// Miller–Rabin rounds with random bases for a random candidate of this many bits after trial
// division (FIPS 186-4 C.3, error below 2^-100).
int MillerRabinRoundsForRandom(size_t bits);
// Rounds for a number of unknown origin: error below 4^-64 for any input.
inline constexpr int kMillerRabinRoundsAnyInput = 64;

// One Miller–Rabin round: true when the odd n > 3 is a strong probable prime to base a
// (2 <= a <= n - 2); other values raise.
bool IsStrongProbablePrime(const TLInt& n, const TLInt& a);

// Trial division by the small primes, then Miller–Rabin: below 2^64 with the twelve bases that
// decide primality exactly, above with `rounds` random bases.
bool IsProbablePrime(const TLInt& n, int rounds = kMillerRabinRoundsAnyInput);

// A random probable prime of exactly `bits` bits (at least 64) with the two top bits set and
// p mod e != 1, found with a sieve over a random start. Raises EVaroError when the random
// source fails.
TLInt GenerateRsaPrime(size_t bits, uint64_t e);

// A new RSA key of `bits` bits (an even number, 512 to 8192) with public exponent e (odd,
// 3 to 2^32), checked by a pairwise encryption and decryption before it is returned.
TRsaKeyMaterial GenerateRsaKey(size_t bits = 2048, uint64_t e = 65537);

// PKCS#1 RSAPrivateKey and RSAPublicKey DER of the key.
ByteArray EncodeRsaPrivateKey(const TRsaKeyMaterial& key);
ByteArray EncodeRsaPublicKey(const TRsaKeyMaterial& key);

}  // namespace varo::ua
