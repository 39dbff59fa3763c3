#pragma once
// Keys a hostile file would use against a table hashed with the standard
// library's fixed-seed hash, and a bound on how long a load may take.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// `count` (at most 65,536) distinct strings of 256 bytes of valid UTF-8
// without blanks, quotes or backslashes, that NFC leaves as they are, all
// with one std::hash<std::string> value. libstdc++'s hash mixes
// each 8-byte word on its own and folds it in with a xor and a product, so
// flipping the top bit of two mixed words in a row cancels out whatever the
// seed: every key is a row of 16 such word pairs, each pair "AA" or "BB".
std::vector<std::string> stdHashCollidingKeys(std::size_t count);

// `count` distinct strings like those (256 bytes, the same characters) whose
// hashes spread as keys do: the same load, without the collisions.
std::vector<std::string> ordinaryKeys(std::size_t count);

// The size of a hostile table in the tests: a quadratic load of this many
// colliding keys takes 12 s or more, a linear one about a second (the keys
// are long), so a load is judged against the same load of ordinaryKeys
// (requireNoSlowerThanOrdinary). `collidingLoadLimit` bounds work that
// takes milliseconds unless it is quadratic.
inline constexpr std::size_t collidingKeyCount = 50'000;
inline constexpr std::chrono::seconds collidingLoadLimit{5};

// `count` distinct non-negative ids that all fall in one bucket of a
// std::unordered_map<Integer, ...> holding them, reserved for `count`
// entries or grown to them (std::hash of an integer is the integer itself).
std::vector<std::int64_t> bucketCollidingIds(std::size_t count, bool reserved = true);

// Runs `work` on a thread of its own and waits up to `limit`, passing its
// errors on. A load that takes seconds where it should take milliseconds is
// a fault; the limit is far from both, so this bounds complexity, not speed.
// On a time-out the failure is printed and the process ends at once (the
// worker cannot be stopped).
void requireFinishesWithin(std::chrono::seconds limit, std::function<void()> work);

// Runs `ordinary`, then `hostile` (each as requireFinishesWithin(limit)
// does), and fails unless `hostile` took at most `factor` times as long as
// `ordinary`, plus a second. Give both the same amount of linear work, with
// only `hostile` shaped to be super-linear for the fault: measured moments
// apart in one process, a busy machine slows both alike, so this bounds how
// the hostile input scales, not how fast the machine is.
void requireNoSlowerThanOrdinary(const std::function<void()>& ordinary, const std::function<void()>& hostile,
                                 double factor = 4, std::chrono::seconds limit = std::chrono::seconds(300));

}  // namespace testsupport
