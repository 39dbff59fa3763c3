/*
 * Feeds the G2P tests from memory: tab-separated lexicon text and JSON tables are kept as
 * constants, the lexicon is compressed on demand, and both go to LuxTtsG2p::fromData. Tests may
 * also use the constants apart from that path, to put them in files or resource bundles. Expected
 * phonemes in the tests come straight from these rows, so editing a row or table can change
 * results in several test files.
 */
#pragma once
// A small pronunciation data set for the LuxTTS G2P tests: a lexicon with
// marked variants (F final, V before a vowel, P before a break, S clause
// start, R before "ɹ"), homographs, word sets, phrases and letter names, and
// the raw DEFLATE the loader reads.
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"

namespace luxg2ptest {

// A raw DEFLATE stream (no zlib or gzip wrapper) of `bytes`.
inline std::string rawDeflate(std::string_view bytes, int level = 6) {
    // Zeroed allocator fields make zlib use its own allocation functions.
    z_stream z{};
    // Negative window bits select a stream without header or checksum, with a window of 2^15
    // bytes.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // deflateBound gives the worst-case size for this stream's settings, so one Z_FINISH call has
    // room for all the output, even for empty input.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    // zlib declares the input pointer as non-const but does not write through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Released before the result is tested, so that the throw below leaks no zlib state.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

// word, mid, final, unstr, vowel, pause, start, rvar
inline const std::string kLexicon =
    "cat\tk\u02C8\u00E6t\n"
    "dog\td\u02C8\u0251\u02D0\u0261\n"
    "apple\t\u02C8\u00E6p\u0259l\n"
    "egg\t\u02C8\u025B\u0261\n"
    "red\t\u0279\u02C8\u025Bd\n"
    "bus\tb\u02C8\u028Cs\n"
    "buzz\tb\u02C8\u028Cz\n"
    "dish\td\u02C8\u026A\u0283\n"
    "beige\tb\u02C8e\u026A\u0292\n"
    "bee\tb\u02C8i\u02D0\n"
    "word\tw\u02C8\u025C\u02D0d\tw\u02C8\u025C\u02D0dF\t\tw\u02C8\u025C\u02D0dV\tw\u02C8\u025C\u02D0dP\t"
    "w\u02C8\u025C\u02D0dS\tw\u02C8\u025C\u02D0dR\n"
    "for\tf\u02C8\u0254\u02D0\t\tf\u0254\u02D0\tf\u02C8\u0254\u02D0\u0279\n"
    "at\t\u02C8\u00E6t\t\t\u0259t\t\u02C8\u00E6\u027E\n"
    "the\t\u00F0\u02C8i\u02D0\t\t\u00F0\u0259\n"
    "of\t\u02C8\u028Cv\t\t\u0259v\n"
    "course\tk\u02C8\u0254\u02D0\u0279s\tk\u02C8\u0254\u02D0\u0279sF\n"
    "not\tn\u02C8\u0251\u02D0t\n"
    "present\tp\u0279\u02C8\u025Bz\u0259nt\n"
    "presents\tp\u0279\u02C8\u025Bz\u0259nts\n"
    "to\tt\u02C8u\u02D0\n"
    "had\th\u02C8\u00E6d\n"
    "he\th\u02C8i\u02D0\n"
    "i\t\u02C8a\u026A\n"
    "and\t\u02C8\u00E6nd\n"
    "so\ts\u02C8o\u028A\n"
    "nato\tn\u02C8e\u026Ato\u028A\n"
    "isn't\t\u02C8\u026Az\u0259nt\n"
    "won't\tw\u02C8o\u028Ant\n"
    "can't\tk\u02C8\u00E6nt\n"
    "shan't\t\u0283\u02C8\u00E6nt\n"
    "he'll\th\u02C8i\u02D0l\n"
    "we've\tw\u02C8i\u02D0v\n"
    "it's\t\u02C8\u026Ats\n"
    "ice-cream\t\u02C8a\u026As k\u0279\u02CCi\u02D0m\n"
    "new\tn\u02C8u\u02D0\n"
    "york\tj\u02C8\u0254\u02D0\u0279k\n"
    "brien\tb\u0279\u02C8a\u026A\u0259n\n"
    "Smith\tsm\u02C8\u026A\u03B8\n"
    "don't\td\u02C8o\u028Ant\n"
    "um\t\u028Cm\n"
    "a\t\u0250\n"
    "\u00E9\t\u02C8e\u026A\n"
    "4\tf\u02C8\u0254\u02D0\u0279\n";

inline const std::string kAux = R"json({
  "phrases": {
    "of course": {"mid": "\u0259v k\u02C8\u0254\u02D0\u0279s"},
    "of course not": {"mid": "\u0259v k\u02CC\u0254\u02D0\u0279s n\u02C8\u0251\u02D0t"},
    "and so on": {"final": "\u00E6nd s\u02C8o\u028A \u02C8\u0251\u02D0n"},
    "new york": {"start": "nu\u02D0 j\u02C8\u0254\u02D0\u0279kS", "startcap": "Nu\u02D0 j\u02C8\u0254\u02D0\u0279kC"},
    "so red": {"start": "so\u028A \u0279\u02C8\u025BdS", "flags": ["$atend"]}
  },
  "homographs": {
    "present": {"verb": "p\u0279\u026Az\u02C8\u025Bnt", "past": "p\u0279\u026Az\u02C8\u025Bnt\u026Ad",
                "noun": "p\u0279\u02C8\u025Bzn\u0329t"},
    "presents": {"verb": "p\u0279\u026Az\u02C8\u025Bnts"}
  },
  "flag_sets": {
    "verbf": ["to", "will", "can", "shall", "have", "is", "do", "i"],
    "verbsf": ["he"],
    "nounf": ["the"],
    "pastf": ["had"],
    "verbextend": ["not"],
    "pause": ["and"],
    "brk": ["so"],
    "allcaps": ["nato", "us"],
    "abbrev": ["us"]
  },
  "letters": {
    "a": "\u02C8e\u026A", "b": "b\u02C8i\u02D0", "c": "s\u02C8i\u02D0", "d": "d\u02C8i\u02D0", "e": "\u02C8i\u02D0",
    "f": "\u02C8\u025Bf", "g": "d\u0292\u02C8i\u02D0", "h": "\u02C8e\u026At\u0283", "i": "\u02C8a\u026A",
    "j": "d\u0292\u02C8e\u026A", "k": "k\u02C8e\u026A", "l": "\u02C8\u025Bl", "m": "\u02C8\u025Bm",
    "n": "\u02C8\u025Bn", "o": "\u02C8o\u028A", "p": "p\u02C8i\u02D0", "r": "\u02C8\u0251\u02D0\u0279",
    "s": "\u02C8\u025Bs", "t": "t\u02C8i\u02D0", "u": "j\u02C8u\u02D0", "v": "v\u02C8i\u02D0",
    "w": "d\u02C8\u028Cb\u0259lju\u02D0", "x": "\u02C8\u025Bks", "y": "w\u02C8a\u026A", "z": "z\u02C8i\u02D0"
  }
})json";

// Each call compresses and parses the data again, so a caller with many cases should hold on to
// the result.
inline zuruduve::LuxTtsG2p fixtureG2p() { return zuruduve::LuxTtsG2p::fromData(rawDeflate(kLexicon), kAux); }

}  // namespace luxg2ptest
