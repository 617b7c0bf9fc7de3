// SPDX-License-Identifier: MPL-2.0
#include "ua/security/rsa_keygen.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "platform/random.h"
#include "ua/security/der_writer.h"
#include "ua/security/rsa.h"

namespace varo::ua {

namespace {

EuaSecurityError KeyGenError(const std::string& what) {
  return EuaSecurityError("Native Security Error: " + what);
}

// The odd primes below 2^15, for trial division and the sieve.
constexpr uint32_t kSieveLimit = 1u << 15;

const std::vector<uint32_t>& SmallPrimes() {
  static const std::vector<uint32_t> primes = [] {
    std::vector<bool> composite(kSieveLimit, false);
    std::vector<uint32_t> out;
    for (uint32_t i = 3; i < kSieveLimit; i += 2) {
      if (composite[i]) continue;
      out.push_back(i);
      for (uint64_t j = uint64_t{i} * i; j < kSieveLimit; j += 2 * i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

// Primes used by the general test's trial division (the first 128 odd primes, up to 727).
constexpr size_t kTrialPrimes = 128;

// The residues of x modulo every small prime. Two primes at a time: their product is below
// 2^30, so one pass of 32-bit steps serves both.
std::vector<uint32_t> SmallResidues(const TLInt& x) {
  const std::vector<uint32_t>& primes = SmallPrimes();
  std::vector<uint32_t> words;
  for (size_t i = x.LimbCount(); i-- > 0;) {
    words.push_back(static_cast<uint32_t>(x.LimbAt(i) >> 32));
    words.push_back(static_cast<uint32_t>(x.LimbAt(i)));
  }
  std::vector<uint32_t> res(primes.size());
  for (size_t i = 0; i < primes.size(); i += 2) {
    const uint64_t m = i + 1 < primes.size() ? uint64_t{primes[i]} * primes[i + 1] : primes[i];
    uint64_t r = 0;
    for (uint32_t w : words) r = ((r << 32) | w) % m;
    res[i] = static_cast<uint32_t>(r % primes[i]);
    if (i + 1 < primes.size()) res[i + 1] = static_cast<uint32_t>(r % primes[i + 1]);
  }
  return res;
}

TLInt RandomBits(size_t bits) {
  ByteArray bytes = SecureRandomBytes((bits + 7) / 8);
  if (bits % 8) bytes[0] &= static_cast<uint8_t>(0xFF >> (8 - bits % 8));
  return TLInt::FromBytes(bytes);
}

// Miller–Rabin for one odd n > 3: n - 1 = d * 2^s, the Montgomery context made once for all
// the bases.
class TMillerRabin {
 public:
  explicit TMillerRabin(const TLInt& n) : mont_(n), nm1_(Sub(n, TLInt(1))) {
    while (!nm1_.TestBit(s_)) ++s_;
    d_ = ShiftRight(nm1_, s_);
  }

  // True when n is a strong probable prime to base a (1 < a < n - 1).
  bool Passes(const TLInt& a) const {
    TLInt x = mont_.ExpSecret(a, d_, mont_.Modulus().BitLength());
    if (x == TLInt(1) || x == nm1_) return true;
    for (size_t i = 1; i < s_; ++i) {
      x = mont_.ModMul(x, x);
      if (x == nm1_) return true;
      if (x == TLInt(1)) return false;  // a non-trivial square root of 1
    }
    return false;
  }

  // `rounds` bases drawn at random from [2, n - 2].
  bool PassesRandomBases(int rounds) const {
    const size_t bits = mont_.Modulus().BitLength();
    for (int i = 0; i < rounds; ++i) {
      TLInt a;
      do {
        a = RandomBits(bits - 1);  // below 2^(bits-1) <= n - 2 for n > 2^(bits-1) + 1
      } while (Compare(a, TLInt(2)) < 0);
      if (!Passes(a)) return false;
    }
    return true;
  }

 private:
  TMontgomery mont_;
  TLInt nm1_, d_;
  size_t s_ = 0;
};

// Bases that decide primality for every n below 2^64.
constexpr std::array<uint64_t, 12> kDeterministicBases = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};

// Odd offsets searched from one random start before another start is drawn.
constexpr size_t kSieveWindow = 4096;

}  // namespace

int MillerRabinRoundsForRandom(size_t bits) {
  if (bits >= 1536) return 4;
  if (bits >= 1024) return 5;
  if (bits >= 512) return 8;
  if (bits >= 256) return 16;
  return 40;
}

bool IsStrongProbablePrime(const TLInt& n, const TLInt& a) {
  if (n.IsEven() || Compare(n, TLInt(3)) <= 0) throw KeyGenError("Miller-Rabin needs an odd number above 3");
  if (Compare(a, TLInt(2)) < 0 || Compare(a, Sub(n, TLInt(2))) > 0)
    throw KeyGenError("Miller-Rabin base out of range");
  return TMillerRabin(n).Passes(a);
}

bool IsProbablePrime(const TLInt& n, int rounds) {
  if (Compare(n, TLInt(2)) < 0) return false;
  if (n == TLInt(2)) return true;
  if (n.IsEven()) return false;
  const std::vector<uint32_t>& primes = SmallPrimes();
  for (size_t i = 0; i < kTrialPrimes; ++i) {
    if (n == TLInt(primes[i])) return true;
    if (ModSmall(n, primes[i]) == 0) return false;
  }
  // Past the trial division n is above the largest trial prime, so every base fits.
  const TMillerRabin mr(n);
  if (n.LimbCount() <= 1) {
    return std::all_of(kDeterministicBases.begin(), kDeterministicBases.end(),
                       [&](uint64_t base) { return mr.Passes(TLInt(base)); });
  }
  return mr.PassesRandomBases(std::max(rounds, 1));
}

TLInt GenerateRsaPrime(size_t bits, uint64_t e) {
  if (bits < 64 || bits > TLInt::kMaxBytes * 8) throw KeyGenError("Unsupported prime size");
  const std::vector<uint32_t>& primes = SmallPrimes();
  const int rounds = MillerRabinRoundsForRandom(bits);
  std::vector<uint8_t> sieve(kSieveWindow);
  for (;;) {
    // A random odd start with the two top bits set.
    ByteArray bytes = SecureRandomBytes((bits + 7) / 8);
    const size_t topBit = (bits - 1) % 8;  // of the first byte
    bytes[0] &= static_cast<uint8_t>(0xFF >> (7 - topBit));
    bytes[0] |= static_cast<uint8_t>(1u << topBit);
    if (topBit) {
      bytes[0] |= static_cast<uint8_t>(1u << (topBit - 1));
    } else {
      bytes[1] |= 0x80;
    }
    bytes.back() |= 1;
    const TLInt start = TLInt::FromBytes(bytes);
    const std::vector<uint32_t> residues = SmallResidues(start);
    // sieve[k] is set when start + 2k has a small factor.
    std::fill(sieve.begin(), sieve.end(), 0);
    for (size_t i = 0; i < primes.size(); ++i) {
      const uint64_t p = primes[i];
      // 2k == -r (mod p): k = (p - r) * (p + 1) / 2 mod p.
      uint64_t k = (p - residues[i]) % p * ((p + 1) / 2) % p;
      for (; k < kSieveWindow; k += p) sieve[k] = 1;
    }
    for (size_t k = 0; k < kSieveWindow; ++k) {
      if (sieve[k]) continue;
      TLInt candidate = Add(start, TLInt(2 * k));
      if (candidate.BitLength() != bits) break;
      // gcd(p - 1, e) = 1.
      if (std::gcd((ModSmall(candidate, e) + e - 1) % e, e) != 1) continue;
      if (TMillerRabin(candidate).PassesRandomBases(rounds)) return candidate;
    }
  }
}

TRsaKeyMaterial GenerateRsaKey(size_t bits, uint64_t e) {
  if (bits % 2 || bits < kRsaMinModulusBits || bits > kRsaMaxModulusBits)
    throw KeyGenError("Unsupported key size");
  if (e % 2 == 0 || e < 3 || e > (uint64_t{1} << 32)) throw KeyGenError("Unsupported public exponent");
  const size_t half = bits / 2;
  const TLInt one(1), te(e);
  for (;;) {
    TRsaKeyMaterial key;
    key.e = te;
    key.p = GenerateRsaPrime(half, e);
    // |p - q| > 2^(half - 100), so that n cannot be factored from its square root.
    do {
      key.q = GenerateRsaPrime(half, e);
    } while ((Compare(key.p, key.q) > 0 ? Sub(key.p, key.q) : Sub(key.q, key.p)).BitLength() <= half - 100);
    if (Compare(key.p, key.q) < 0) std::swap(key.p, key.q);
    key.n = Mul(key.p, key.q);
    const TLInt p1 = Sub(key.p, one), q1 = Sub(key.q, one);
    const TLInt lambda = Div(Mul(p1, q1), Gcd(p1, q1));
    // d = e^-1 mod lambda: with k = -lambda^-1 mod e, 1 + k * lambda is a multiple of e.
    const TLInt k = Sub(te, ModInverse(TLInt(ModSmall(lambda, e)), te));
    TLInt rest;
    key.d = Div(Add(one, Mul(k, lambda)), te, &rest);
    if (!rest.IsZero()) throw KeyGenError("Key generation failed");
    if (key.d.BitLength() <= half) continue;  // d must exceed 2^(bits/2)
    key.dp = Mod(key.d, p1);
    key.dq = Mod(key.d, q1);
    key.qinv = ModInverse(key.q, key.p);

    // Pairwise consistency: a random message through the public and the private key.
    const TRsaPrivateKey priv =
        TRsaPrivateKey::FromCrt(key.n.ToBytes(), key.e.ToBytes(), key.d.ToBytes(), key.p.ToBytes(),
                                key.q.ToBytes(), key.dp.ToBytes(), key.dq.ToBytes(), key.qinv.ToBytes());
    const TLInt m = Add(RandomBits(bits - 1), TLInt(2));
    const ByteArray plain = m.ToBytes(priv.ByteLength());
    if (priv.Raw(priv.PublicKey().Raw(plain)) != plain)
      throw KeyGenError("Key generation failed the pairwise check");
    return key;
  }
}

ByteArray EncodeRsaPrivateKey(const TRsaKeyMaterial& key) {
  return DerSequence({DerInteger(0), DerUnsignedInteger(key.n.ToBytes()), DerUnsignedInteger(key.e.ToBytes()),
                      DerUnsignedInteger(key.d.ToBytes()), DerUnsignedInteger(key.p.ToBytes()),
                      DerUnsignedInteger(key.q.ToBytes()), DerUnsignedInteger(key.dp.ToBytes()),
                      DerUnsignedInteger(key.dq.ToBytes()), DerUnsignedInteger(key.qinv.ToBytes())});
}

ByteArray EncodeRsaPublicKey(const TRsaKeyMaterial& key) {
  return DerSequence({DerUnsignedInteger(key.n.ToBytes()), DerUnsignedInteger(key.e.ToBytes())});
}

}  // namespace varo::ua
