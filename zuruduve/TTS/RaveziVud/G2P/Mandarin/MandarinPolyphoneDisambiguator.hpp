#pragma once
// What the Mandarin front end asks of a polyphone model (g2pW): given a
// sentence's characters and the positions of polyphonic characters, the
// chosen reading label (bopomofo with its tone mark, as the catalogue writes
// it) per position it could decide. Positions it leaves undecided are absent.
// An implementation runs one call at a time and may throw; the front end
// then keeps its dictionary readings.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace zuruduve {

class MandarinPolyphoneDisambiguator {
public:
    virtual ~MandarinPolyphoneDisambiguator() = default;
    virtual std::map<std::size_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                            const std::vector<std::size_t>& targets) = 0;
};

}  // namespace zuruduve
