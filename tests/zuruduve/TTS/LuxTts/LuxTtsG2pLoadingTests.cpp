/*
 * Covers how LuxTtsG2p turns a compressed lexicon and a JSON text into tables, and how it refuses
 * bad input. The helpers pair the part under test with a minimal valid other part, so a failure
 * can be traced to one side. Faults in the lexicon or in the shape of the JSON give a
 * tokenizerFailed error, while JSON syntax errors and missing files pass through as the exceptions
 * of the libraries. The later tests check the size limit, loading from files and the sharing of
 * data between copies.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsG2pFixture.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"

using namespace zuruduve;
using luxg2ptest::rawDeflate;

namespace {

// The smallest aux text that loads: the four tables may be empty but must be there.
const std::string kLoadAux = R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})";

LuxTtsG2p loadLexicon(const std::string& tsv) { return LuxTtsG2p::fromData(rawDeflate(tsv), kLoadAux); }
LuxTtsG2p loadAux(const std::string& aux) { return LuxTtsG2p::fromData(rawDeflate("a\tb\n"), aux); }

// Checks the error kind here and hands back the message, so that callers compare the text alone.
std::string loadFailure(const std::string& compressed, const std::string& aux = kLoadAux) {
    const auto e = testsupport::caught<LuxTtsError>([&] { LuxTtsG2p::fromData(compressed, aux); });
    EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
    return e.text();
}

// Copies the views into owning strings for comparison; an absent field stays nullopt and is not
// confused with an empty one.
std::optional<std::string> opt(const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

TEST(LuxTtsG2pLoading, LexiconLinesAndFields) {
    const auto g = loadLexicon(
        "bare\t\n"
        "lonely\n"
        "\n"
        "gap\tm\t\tu\n"
        "ten\t1\t2\t3\t4\t5\t6\t7\t8\t9\n"
        "twice\tfirst\n"
        "twice\tsecond\tF\n"
        "Don't\tcapital\n"
        "don't\tsmall\n"
        "won't\tonly small\n"
        "Key\tKEEP CASE\n");
    // The two "twice" rows count once, while "Don't" and "don't" are separate keys: bare, gap,
    // ten, twice, Don't, don't, won't and Key make 8.
    EXPECT_EQ(g.entryCount(), 8u);  // "lonely" has one field; the empty line is skipped

    const auto bare = g.lookup("bare");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->mid, "");
    EXPECT_FALSE(bare->final || bare->unstr || bare->vowel || bare->pause || bare->start || bare->rvar);
    EXPECT_FALSE(g.lookup("lonely"));

    const auto gap = g.lookup("gap");
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->mid, "m");
    // Between the tabs the final field is empty, and for a variant empty means absent.
    EXPECT_FALSE(gap->final);
    EXPECT_EQ(opt(gap->unstr), "u");

    const auto ten = g.lookup("ten");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->mid, "1");
    // The row has nine values after the key; the first seven fill mid to rvar, and 8 and 9 are
    // ignored.
    EXPECT_EQ((std::vector<std::optional<std::string>>{opt(ten->final), opt(ten->unstr), opt(ten->vowel),
                                                        opt(ten->pause), opt(ten->start), opt(ten->rvar)}),
              (std::vector<std::optional<std::string>>{"2", "3", "4", "5", "6", "7"}));

    const auto twice = g.lookup("twice");
    ASSERT_TRUE(twice);
    // A later row for the same key replaces the earlier one.
    EXPECT_EQ(twice->mid, "second");
    EXPECT_EQ(opt(twice->final), "F");

    // A curly apostrophe reads as a straight one; the written case is tried before lower case.
    EXPECT_EQ(g.lookup("Don\u2019t")->mid, "capital");
    EXPECT_EQ(g.lookup("don\u2019t")->mid, "small");
    EXPECT_EQ(g.lookup("WON\u2019T")->mid, "only small");
    EXPECT_EQ(g.lookup("Key")->mid, "KEEP CASE");
    EXPECT_FALSE(g.lookup("key"));  // keys are taken verbatim, never folded
    EXPECT_FALSE(g.lookup("missing"));
}

TEST(LuxTtsG2pLoading, AuxTablesAndSets) {
    // The unknown "unused" key is ignored, whereas a missing table is an error.
    const auto g = loadAux(R"({
        "phrases": {
            "two words": {"mid": null, "final": "f", "r": "rr", "flags": ["x", "$atend"]},
            "one  two three   four five": {"mid": "", "start": 3, "flags": "$atend"}
        },
        "homographs": {"read": {"past": "r\u025Bd", "verb": "ri\u02D0d"}},
        "flag_sets": {"verbf": ["to"], "pause": ["and"], "allcaps": ["nato", "us"], "abbrev": ["us"], "other": []},
        "letters": {"a": "\u02C8e\u026A"},
        "unused": 5
    })");
    // Runs of blanks separate words just like single ones, so the longest phrase has five words.
    EXPECT_EQ(g.maxPhraseLength(), 5);
    const auto& two = g.phrases().at("two words");
    EXPECT_FALSE(two.mid);
    EXPECT_EQ(two.final, "f");
    EXPECT_EQ(two.rvar, "rr");
    EXPECT_TRUE(two.atEndOnly);
    EXPECT_EQ(two.flagWords, (std::vector<std::string>{"two", "words"}));
    const auto& five = g.phrases().at("one  two three   four five");
    EXPECT_EQ(five.mid, "");  // an empty text is present
    EXPECT_FALSE(five.start);  // a number is absent
    EXPECT_FALSE(five.atEndOnly);  // flags that are not an array are no flags
    EXPECT_EQ(five.flagWords.size(), 5u);

    EXPECT_EQ(g.homographs().at("read").at("past"), "r\u025Bd");
    EXPECT_EQ(g.verbf(), LuxTtsG2p::StringSet{"to"});
    EXPECT_EQ(g.pauseWords(), LuxTtsG2p::StringSet{"and"});  // no "brk": just "pause"
    EXPECT_EQ(g.allcapsWords(), LuxTtsG2p::StringSet{"nato"});  // "us" is also an abbreviation
    EXPECT_TRUE(g.verbsf().empty() && g.nounf().empty() && g.pastf().empty() && g.verbextend().empty());
    EXPECT_EQ(g.letters().at("a"), "\u02C8e\u026A");

    const auto joined = loadAux(R"({"phrases": {}, "homographs": {},
        "flag_sets": {"pause": ["and"], "brk": ["but", "and"]}, "letters": {}})");
    EXPECT_EQ(joined.pauseWords(), (LuxTtsG2p::StringSet{"and", "but"}));
    // Without phrases the maximum is 1, not 0.
    EXPECT_EQ(joined.maxPhraseLength(), 1);
}

TEST(LuxTtsG2pLoading, MalformedAuxShapes) {
    // Kept without its braces so that the end of the test can build both a complete object and one
    // that breaks off.
    const std::string ok = R"("phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {})";
    // The faults are of three kinds: a table missing, a container of the wrong type, and a value
    // that is not text. Sets with unknown names are checked as well, as {"other": [1]} shows.
    for (const std::string& aux : std::vector<std::string>{
             std::string("[]"),
             std::string(R"({"phrases": {}, "homographs": {}, "flag_sets": {}})"),
             std::string(R"({"homographs": {}, "flag_sets": {}, "letters": {}})"),
             std::string(R"({"phrases": {"a b": "text"}, "homographs": {}, "flag_sets": {}, "letters": {}})"),
             std::string(R"({"phrases": [], "homographs": {}, "flag_sets": {}, "letters": {}})"),
             std::string(R"({"phrases": {}, "homographs": {"read": {"past": 1}}, "flag_sets": {}, "letters": {}})"),
             std::string(R"({"phrases": {}, "homographs": {"read": "r"}, "flag_sets": {}, "letters": {}})"),
             std::string(R"({"phrases": {}, "homographs": {}, "flag_sets": {"other": [1]}, "letters": {}})"),
             std::string(R"({"phrases": {}, "homographs": {}, "flag_sets": {"pause": "and"}, "letters": {}})"),
             std::string(R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {"a": null}})"),
             std::string(R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": []})"),
         }) {
        SCOPED_TRACE(aux);
        EXPECT_EQ(loadFailure(rawDeflate("a\tb\n"), aux), "malformed G2P aux JSON");
    }
    // Shows that the shared base text is valid, so the next failure comes from the missing brace
    // alone.
    EXPECT_NO_THROW(loadAux("{" + ok + "}"));
    // Not JSON at all: the parser's own error.
    EXPECT_THROW(loadAux("{" + ok), nlohmann::json::parse_error);
}

TEST(LuxTtsG2pLoading, LexiconStreamFaults) {
    const std::string good = rawDeflate("cat\tk\u02C8\u00E6t\n");
    // A stream cut short, one with a damaged block, and a zlib-wrapped stream are
    // all refused; nothing is loaded from a part of a stream.
    const std::string cut = good.substr(0, good.size() - 2);
    std::string damaged = rawDeflate(std::string(2000, 'x') + "\tk\n");
    // DEFLATE reads bits from the low end: in 0x07 the first bit marks the final block and the
    // next two give the type.
    damaged[0] = static_cast<char>(0x07);  // final block of the reserved type 3
    std::string wrapped(compressBound(10), '\0');
    uLongf wrappedSize = static_cast<uLongf>(wrapped.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(wrapped.data()), &wrappedSize,
                       reinterpret_cast<const Bytef*>("cat\tkat\n"), 8),
              Z_OK);
    wrapped.resize(wrappedSize);
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"cut", cut}, {"damaged", damaged}, {"wrapped", wrapped}, {"empty", ""}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(loadFailure(bytes).rfind("cannot decompress lexicon: ", 0), 0u);
    }
    EXPECT_EQ(loadFailure(cut), "cannot decompress lexicon: the compressed stream ends before its last block");
    EXPECT_EQ(loadFailure(damaged), "cannot decompress lexicon: invalid block type");

    // 0xC3 opens a two-byte sequence, but a tab follows.
    EXPECT_EQ(loadFailure(rawDeflate("caf\xC3\tk\n")), "lexicon is not UTF-8");
    // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids; it is in the second row, so
    // a good first row does not save the lexicon.
    EXPECT_EQ(loadFailure(rawDeflate("a\tb\n\xED\xA0\x80\tsurrogate\n")), "lexicon is not UTF-8");
}

// `times` copies of `chunk` as one raw DEFLATE stream, compressing the chunk
// once: a full flush ends its blocks on a byte boundary with a fresh state,
// so the same bytes follow one another.
std::string capRepeatedDeflate(const std::string& chunk, std::size_t times, const std::string& tail) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const auto run = [&](const std::string& in, int flush) {
        // Input size plus 1/64 plus 1 KiB leaves room for one call to write everything; a chunk of
        // 1 MiB gets 1,065,984 bytes.
        std::vector<Bytef> out(in.size() + (in.size() >> 6) + 1024);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        return std::string(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    };
    // The chunk must go through before the tail: both use one stream state, and the flush leaves
    // it with no reference back into the chunk.
    const std::string block = run(chunk, Z_FULL_FLUSH);
    std::string stream;
    for (std::size_t i = 0; i < times; ++i) stream += block;
    // Even an empty tail is needed, since Z_FINISH writes the final block that ends the stream.
    stream += run(tail, Z_FINISH);
    deflateEnd(&z);
    return stream;
}

TEST(LuxTtsG2pLoading, DecompressedSizeIsCapped) {
    std::string chunk(1 << 20, '0');
    // A line break every 4096 bytes makes lines of zeros without a tab; having one field, they add
    // no entries, hence the count of 0 below.
    for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = '\n';
    // At 1 MiB a chunk, the 64 MiB named in the message make 64 copies. The cap must be a multiple
    // of the chunk size for the result to sit exactly on it.
    const std::size_t times = LuxTtsG2p::maxLexiconBytes / chunk.size();
    // Exactly at the cap loads; one byte more is refused.
    EXPECT_EQ(LuxTtsG2p::fromData(capRepeatedDeflate(chunk, times, ""), kLoadAux).entryCount(), 0u);
    EXPECT_EQ(loadFailure(capRepeatedDeflate(chunk, times, "\n")),
              "cannot decompress lexicon: the decompressed lexicon exceeds 64 MiB");
}

TEST(LuxTtsG2pLoading, FilesAndSharedCopies) {
    testsupport::TempDirectory tmp;
    const auto lexicon = tmp.path() / "lexicon.tsv.zz";
    const auto aux = tmp.path() / "aux.json";
    testsupport::writeFile(lexicon, rawDeflate(luxg2ptest::kLexicon));
    testsupport::writeFile(aux, luxg2ptest::kAux);
    const LuxTtsG2p g(lexicon, aux);
    EXPECT_EQ(g.lookup("cat")->mid, "k\u02C8\u00E6t");
    const LuxTtsG2p copy = g;
    EXPECT_EQ(copy.lookup("cat")->mid.data(), g.lookup("cat")->mid.data());
    EXPECT_EQ(&copy.phrases(), &g.phrases());

    // A path that does not exist surfaces as filesystem_error, not as LuxTtsError.
    EXPECT_THROW(LuxTtsG2p(tmp.path() / "none.zz", aux), std::filesystem::filesystem_error);
    EXPECT_THROW(LuxTtsG2p(lexicon, tmp.path() / "none.json"), std::filesystem::filesystem_error);
    // The lexicon is refused before the aux file is even looked for.
    testsupport::writeFile(tmp.path() / "bad.zz", "not deflate at all");
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { LuxTtsG2p(tmp.path() / "bad.zz", tmp.path() / "none.json"); })
                  .text()
                  .rfind("cannot decompress lexicon: ", 0),
              0u);
}
