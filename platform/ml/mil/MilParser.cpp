/*
 * Turns model.mil text into a Program with a recursive-descent parser that does its own lexing in
 * one forward pass. The grammar methods choose what to read from two tokens, cur_ and next_, which
 * advance() shifts, so no text is read twice. program() descends through function(), blockBody()
 * and statement(), which reach type() for declared types and value() or argument() for attributes
 * and operands. They share the read position, the line count and a nesting counter. A parser
 * serves one text: the first fault throws and ends the parse, with no attempt to resume.
 */
#include "platform/ml/mil/MilParser.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/ml/MLModelError.hpp"

namespace ml::mil {

namespace {

enum class Tok { end, ident, number, string, punct };

// text is a view into the source, so a token must not outlive it. String tokens leave text empty
// and carry their content in str, because decoding escapes makes it differ from the source.
struct Token {
    Tok kind = Tok::end;
    std::string_view text;  // identifier, punctuation or number text
    std::string str;        // decoded string literal
    double number = 0;
    int line = 1;
};

class Parser {
public:
    // Keeps a view of the text and references to the file name and limits, so all three must
    // outlive the parser.
    Parser(std::string_view src, const std::string& file, const ParserLimits& limits)
        : src_(src), file_(file), limits_(limits) {
        // Two calls fill the window: after the first, cur_ is still a default token and next_
        // holds the first real one; the second moves that one into cur_. A lexical fault in either
        // token therefore throws from the constructor.
        advance();
        advance();
    }

    Program program() {
        Program p;
        expectIdent("program");
        expect("(");
        if (cur_.kind != Tok::number) fail("expected a program version");
        parseVersion(cur_.text, p);
        advance();
        expect(")");
        if (is("[")) p.attributes = attributes();
        expect("{");
        while (!is("}")) {
            if (cur_.kind == Tok::end) fail("unexpected end of file in program body");
            p.functions.push_back(function());
        }
        expect("}");
        if (cur_.kind != Tok::end) fail("unexpected text after the program");
        if (p.functions.empty()) fail("program has no function");
        return p;
    }

private:
    // ---- lexer -------------------------------------------------------------
    void advance() {
        // At the end of the text lex() returns an end token however often it is called, so
        // advancing past the end is harmless. Loops that wait for a closing bracket still need a
        // path that fails on that token.
        cur_ = std::move(next_);
        next_ = lex();
    }

    Token lex() {
        skipSpace();
        Token t;
        // Recorded before the token is read, so a string that spans lines is reported at its
        // opening quote.
        t.line = line_;
        if (pos_ >= src_.size()) return t;
        const char c = src_[pos_];
        const std::size_t start = pos_;
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
            while (pos_ < src_.size()) {
                const char d = src_[pos_];
                if (std::isalnum(static_cast<unsigned char>(d)) || d == '_' || d == '@') ++pos_;
                else break;
            }
            t.kind = Tok::ident;
            t.text = src_.substr(start, pos_ - start);
            return t;
        }
        // A sign or a dot starts a number only when a digit follows, directly or after a sign and
        // a dot: -5, .5 and -.5 are numbers. The minus of -> or -inf falls through to the
        // punctuation cases below.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            ((c == '-' || c == '+' || c == '.') && pos_ + 1 < src_.size() &&
             (std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])) ||
              (c != '.' && src_[pos_ + 1] == '.' && pos_ + 2 < src_.size() &&
               std::isdigit(static_cast<unsigned char>(src_[pos_ + 2])))))) {
            return lexNumber(t);
        }
        if (c == '"') return lexString(t);
        if (c == '-' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '>') {
            pos_ += 2;
            t.kind = Tok::punct;
            t.text = src_.substr(start, 2);
            return t;
        }
        if (c == '.' && src_.substr(pos_, 3) == "...") {
            pos_ += 3;
            t.kind = Tok::punct;
            t.text = src_.substr(start, 3);
            return t;
        }
        // strchr also matches the terminating zero of its list, so a NUL byte in the text has to
        // be excluded by hand.
        if (std::strchr("()[]{}<>,=;?*-+:", c) != nullptr && c != '\0') {
            ++pos_;
            t.kind = Tok::punct;
            t.text = src_.substr(start, 1);
            return t;
        }
        failAt(t.line, std::string("unexpected character '") + (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "\\x" + hex(c)) + "'");
    }

    static std::string hex(char c) {
        // The cast to unsigned comes first because a char may be negative, which would give a
        // negative index. The byte 0xe9 becomes e9.
        static const char* digits = "0123456789abcdef";
        const auto u = static_cast<unsigned char>(c);
        return {digits[u >> 4], digits[u & 15]};
    }

    void skipSpace() {
        while (pos_ < src_.size()) {
            const char c = src_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    // Takes in every letter, digit and dot that follows, then lets strtod judge the whole run.
    // 12abc is thus one malformed number rather than a number and a name.
    Token lexNumber(Token& t) {
        const std::size_t start = pos_;
        if (src_[pos_] == '-' || src_[pos_] == '+') ++pos_;
        bool hexNum = false;
        if (pos_ + 1 < src_.size() && src_[pos_] == '0' && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X')) {
            hexNum = true;
            pos_ += 2;
        }
        while (pos_ < src_.size()) {
            const char d = src_[pos_];
            // A sign inside a number belongs to it only right after the exponent letter, which is
            // p in hex because e is a digit there. 1e-3 is one token, and so is 0x1.8p+1, which is
            // 3.
            const bool expChar = hexNum ? (d == 'p' || d == 'P') : (d == 'e' || d == 'E');
            if (std::isalnum(static_cast<unsigned char>(d)) || d == '.') {
                ++pos_;
                if (expChar && pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
            } else {
                break;
            }
        }
        t.kind = Tok::number;
        t.text = src_.substr(start, pos_ - start);
        std::string s(t.text);
        char* endp = nullptr;
        errno = 0;
        t.number = std::strtod(s.c_str(), &endp);
        // strtod must use up the whole text; stopping early means there are characters that are no
        // part of a number.
        if (endp == s.c_str() || *endp != '\0') failAt(t.line, "malformed number '" + s + "'");
        return t;
    }

    Token lexString(Token& t) {
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= src_.size()) failAt(t.line, "unterminated string");
            const char c = src_[pos_++];
            if (c == '"') break;
            // Strings may run over several lines, and skipSpace() never sees these newlines, so
            // they are counted here to keep later line numbers right.
            if (c == '\n') ++line_;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= src_.size()) failAt(t.line, "unterminated string");
            const char e = src_[pos_++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case '0': out.push_back('\0'); break;
                case 'x': {
                    int v = 0, n = 0;
                    // Reads at most two hex digits: \x41 gives 4 * 16 + 1 = 65, the letter A, and
                    // in \x414 the last 4 is an ordinary character.
                    while (n < 2 && pos_ < src_.size() && std::isxdigit(static_cast<unsigned char>(src_[pos_]))) {
                        const char h = src_[pos_++];
                        v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                        ++n;
                    }
                    if (n == 0) failAt(line_, "malformed \\x escape");
                    out.push_back(static_cast<char>(v));
                    break;
                }
                default: out.push_back(e); break;  // \" \\ and anything else literally
            }
            if (out.size() > limits_.maxBytes) failAt(line_, "string too long");
        }
        t.kind = Tok::string;
        t.str = std::move(out);
        return t;
    }

    // ---- helpers -----------------------------------------------------------
    [[noreturn]] void fail(const std::string& reason) const {
        // Reports the line of cur_, the token the grammar is looking at. The lexer is already
        // ahead of it and uses failAt() with its own line instead.
        throw MLModelError::malformedModel(file_, cur_.line, reason);
    }
    [[noreturn]] void failAt(int line, const std::string& reason) const {
        throw MLModelError::malformedModel(file_, line, reason);
    }

    // The kind is compared as well as the text, so a name or a string can't pass for punctuation.
    bool is(std::string_view p) const { return cur_.kind == Tok::punct && cur_.text == p; }
    bool nextIs(std::string_view p) const { return next_.kind == Tok::punct && next_.text == p; }
    bool isIdent(std::string_view s) const { return cur_.kind == Tok::ident && cur_.text == s; }

    std::string describe() const {
        switch (cur_.kind) {
            case Tok::end: return "end of file";
            case Tok::string: return "a string";
            default: return "'" + std::string(cur_.text) + "'";
        }
    }

    void expect(std::string_view p) {
        if (!is(p)) fail("expected '" + std::string(p) + "' but found " + describe());
        advance();
    }
    void expectIdent(std::string_view s) {
        if (!isIdent(s)) fail("expected '" + std::string(s) + "' but found " + describe());
        advance();
    }
    std::string ident(const char* what) {
        if (cur_.kind != Tok::ident) fail(std::string("expected ") + what + " but found " + describe());
        std::string s(cur_.text);
        advance();
        return s;
    }

    // Counts one level for as long as the guard lives, which bounds the recursion and so the call
    // stack. If the constructor throws, the destructor does not run and the count stays raised;
    // that doesn't matter, as the parse is over by then.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > p.limits_.maxDepth) p.fail("nesting too deep");
        }
        ~DepthGuard() { --p.depth_; }
    };

    void parseVersion(std::string_view text, Program& p) {
        const std::string s(text);
        const auto dot = s.find('.');
        try {
            // Works on the text because a double can't tell 1.10 from 1.1: here they give minor
            // versions 10 and 1. Without a dot, substr takes the whole text and the minor version
            // is 0. stoi throws on a part that is empty or out of range, which becomes a parse
            // fault.
            p.versionMajor = std::stoi(s.substr(0, dot));
            p.versionMinor = dot == std::string::npos ? 0 : std::stoi(s.substr(dot + 1));
        } catch (...) {
            fail("malformed program version '" + s + "'");
        }
    }

    // ---- grammar -----------------------------------------------------------
    std::vector<std::pair<std::string, Literal>> attributes() {
        // Reads name = value pairs in source order and keeps repeated names as separate entries. A
        // comma before the closing bracket is accepted, since the loop tests for the bracket again
        // after each comma; the other comma lists here work the same way.
        DepthGuard g(*this);
        std::vector<std::pair<std::string, Literal>> out;
        expect("[");
        while (!is("]")) {
            std::string key = ident("an attribute name");
            expect("=");
            out.emplace_back(std::move(key), value());
            if (is(",")) advance();
            else if (!is("]")) fail("expected ',' or ']' in attributes but found " + describe());
        }
        expect("]");
        return out;
    }

    Function function() {
        Function f;
        f.line = cur_.line;
        expectIdent("func");
        f.name = ident("a function name");
        expect("<");
        f.opsetTag = ident("an opset");
        f.opset = opsetNumber(f.opsetTag);
        expect(">");
        f.inputs = params();
        if (is("[")) f.attributes = attributes();
        // The block reader also takes the arrow and the returned names, so the function's outputs
        // end up in its body block.
        f.body = blockBody();
        if (is(";")) advance();
        return f;
    }

    int opsetNumber(const std::string& tag) {
        // "ios17"; other platforms' tags ("macos14") carry no number we can map.
        std::size_t i = 0;
        while (i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i]))) ++i;
        // Needs at least one letter followed by at least one digit. The letters themselves are not
        // compared with anything.
        if (i == tag.size() || i == 0) fail("unknown opset '" + tag + "'");
        int n = 0;
        for (std::size_t j = i; j < tag.size(); ++j) {
            // The bound is tested before each multiplication, so a long run of digits fails before
            // n can overflow. For ios17, n goes 0, 1, 17.
            if (!std::isdigit(static_cast<unsigned char>(tag[j])) || n > 1000) fail("unknown opset '" + tag + "'");
            n = n * 10 + (tag[j] - '0');
        }
        return n;
    }

    std::vector<NamedType> params() {
        std::vector<NamedType> out;
        expect("(");
        while (!is(")")) {
            NamedType p;
            p.line = cur_.line;
            p.type = type();
            p.name = ident("a parameter name");
            out.push_back(std::move(p));
            if (is(",")) advance();
            else if (!is(")")) fail("expected ',' or ')' in parameters but found " + describe());
        }
        expect(")");
        return out;
    }

    // Reads the braces, the arrow and the returned names, for function bodies and nested blocks
    // alike. It leaves the block's inputs alone, because they are written before the brace and the
    // caller has them.
    Block blockBody() {
        DepthGuard g(*this);
        Block b;
        b.line = cur_.line;
        expect("{");
        while (!is("}")) {
            // Without this test, text cut off inside a block would be reported as a missing
            // operation instead of an early end.
            if (cur_.kind == Tok::end) fail("unexpected end of file in a block");
            b.operations.push_back(statement());
        }
        expect("}");
        expect("->");
        expect("(");
        while (!is(")")) {
            b.outputs.push_back(ident("a returned name"));
            if (is(",")) advance();
            else if (!is(")")) fail("expected ',' or ')' in the return list but found " + describe());
        }
        expect(")");
        return b;
    }

    bool startsType() const {
        if (cur_.kind != Tok::ident) return false;
        const std::string_view t = cur_.text;
        if ((t == "tensor" || t == "state" || t == "list" || t == "tuple" || t == "dict") && nextIs("<")) return true;
        return dtypeFromToken(t).has_value() && next_.kind == Tok::ident;
    }

    NamedType result() {
        NamedType r;
        r.line = cur_.line;
        r.type = type();
        r.name = ident("a result name");
        return r;
    }

    // Accepts results in parentheses, a bare comma list of results, or no results at all.
    // Afterwards come the operation name, its named arguments, optional attributes and any nested
    // blocks up to the semicolon.
    Operation statement() {
        Operation op;
        op.line = cur_.line;
        if (is("(")) {
            advance();
            while (!is(")")) {
                op.outputs.push_back(result());
                if (is(",")) advance();
                else if (!is(")")) fail("expected ',' or ')' in results but found " + describe());
            }
            expect(")");
            expect("=");
        } else if (!(cur_.kind == Tok::ident && nextIs("("))) {
            for (;;) {
                op.outputs.push_back(result());
                if (is(",")) {
                    advance();
                    continue;
                }
                break;
            }
            expect("=");
        }
        op.type = ident("an operation");
        expect("(");
        while (!is(")")) {
            std::string key = ident("an argument name");
            expect("=");
            op.inputs.emplace_back(std::move(key), argument());
            if (is(",")) advance();
            else if (!is(")")) fail("expected ',' or ')' in arguments but found " + describe());
        }
        expect(")");
        if (is("[")) op.attributes = attributes();
        // Whatever stands before the semicolon is read as a nested block. Each pass either
        // consumes a block or throws, so the loop ends.
        while (!is(";")) {
            if (cur_.kind == Tok::end) fail("expected ';' after the operation");
            op.blocks.push_back(nestedBlock());
        }
        expect(";");
        return op;
    }

    Block nestedBlock() {
        // A nested block costs two levels, one here and one in blockBody(), on top of the one for
        // the function body. With the default limit of 64, 31 nested blocks reach level 63, and
        // types or values inside them need levels too.
        DepthGuard g(*this);
        std::vector<NamedType> inputs;
        if (cur_.kind == Tok::ident) advance();  // optional label
        if (is("(")) inputs = params();
        if (!is("{")) fail("expected a block or ';' but found " + describe());
        Block b = blockBody();
        // Set after the body is read, since blockBody() returns a new block that knows nothing of
        // the parameters.
        b.inputs = std::move(inputs);
        return b;
    }

    // A parenthesised list becomes a tuple with one binding per element, possibly none. Anything
    // else is a single binding, and isTuple tells a tuple of one from a plain argument.
    Argument argument() {
        Argument a;
        if (is("(")) {
            DepthGuard g(*this);
            a.isTuple = true;
            advance();
            while (!is(")")) {
                a.bindings.push_back(binding());
                if (is(",")) advance();
                else if (!is(")")) fail("expected ',' or ')' in a tuple argument but found " + describe());
            }
            expect(")");
            return a;
        }
        a.bindings.push_back(binding());
        return a;
    }

    // The second token separates a literal from a variable whose name happens to be a type word:
    // tensor needs a < after it and an element type such as int32 needs a parenthesis.
    bool startsValue() const {
        if (cur_.kind != Tok::ident) return false;
        const std::string_view t = cur_.text;
        if ((t == "tensor" || t == "state" || t == "list" || t == "tuple" || t == "dict") && nextIs("<")) return true;
        return dtypeFromToken(t).has_value() && nextIs("(");
    }

    Binding binding() {
        // Holds either a literal in value or a variable name in name. Names are not looked up
        // here, so an undefined one still parses.
        Binding b;
        if (startsValue()) {
            b.value = std::make_shared<Literal>(value());
            return b;
        }
        b.name = ident("a variable name or value");
        return b;
    }

    // Container types put their element types in children: one for a state or a list, a key and
    // then a value for a dict, and any number for a tuple. Dimensions are read only for a tensor
    // and may be left out.
    ValueType type() {
        DepthGuard g(*this);
        ValueType t;
        if (cur_.kind != Tok::ident) fail("expected a type but found " + describe());
        const std::string head(cur_.text);
        advance();
        if (head == "tensor") {
            expect("<");
            const std::string dt = ident("an element type");
            auto d = dtypeFromToken(dt);
            if (!d) fail("unknown element type '" + dt + "'");
            t.dtype = *d;
            if (is(",")) {
                advance();
                dims(t);
            }
            expect(">");
        } else if (head == "state") {
            t.kind = ValueType::Kind::state;
            expect("<");
            t.children.push_back(type());
            expect(">");
        } else if (head == "list") {
            t.kind = ValueType::Kind::list;
            expect("<");
            t.children.push_back(type());
            if (is(",")) {
                advance();
                // Only a numeric length is stored. Another single token in its place, such as a
                // symbol, is skipped and leaves listLength at its default.
                if (cur_.kind == Tok::number) t.listLength = static_cast<std::int64_t>(cur_.number);
                advance();
            }
            expect(">");
        } else if (head == "tuple") {
            t.kind = ValueType::Kind::tuple;
            expect("<");
            while (!is(">")) {
                t.children.push_back(type());
                if (is(",")) advance();
                else if (!is(">")) fail("expected ',' or '>' in a tuple type but found " + describe());
            }
            expect(">");
        } else if (head == "dict") {
            t.kind = ValueType::Kind::dict;
            expect("<");
            t.children.push_back(type());
            expect(",");
            t.children.push_back(type());
            expect(">");
        } else if (auto d = dtypeFromToken(head)) {
            t.dtype = *d;  // bare scalar type of the newer style
        } else {
            fail("unknown type '" + head + "'");
        }
        return t;
    }

    void dims(ValueType& t) {
        if (is("*") || is("...")) {  // unknown rank written without brackets
            advance();
            t.variadicRank = true;
            return;
        }
        expect("[");
        while (!is("]")) {
            if (cur_.kind == Tok::number) {
                const double v = cur_.number;
                // Numbers arrive as doubles. Below the 9.0e15 bound, which is under 2 to the 53rd,
                // whole values are exact and fit an int64, so the cast is well defined; an
                // overflow to infinity fails here too.
                if (v < 0 || v != std::floor(v) || v > 9.0e15) fail("invalid dimension '" + std::string(cur_.text) + "'");
                t.dims.push_back(static_cast<std::int64_t>(v));
            } else if (is("?") || cur_.kind == Tok::ident) {
                // A question mark and a symbolic name both become the unknown dimension; the name
                // is not kept, so two equal symbols are not tied together.
                t.dims.push_back(kUnknownDim);
            } else if (is("*") || is("...")) {
                t.variadicRank = true;
            } else {
                fail("expected a dimension but found " + describe());
            }
            advance();
            if (t.dims.size() > limits_.maxRank) fail("rank exceeds " + std::to_string(limits_.maxRank));
            if (is(",")) advance();
            else if (!is("]")) fail("expected ',' or ']' in dimensions but found " + describe());
        }
        expect("]");
        // One ellipsis makes the whole rank unknown, so the sizes around it are dropped: [1, ...,
        // 3] ends with no dims and variadicRank set.
        if (t.variadicRank) t.dims.clear();
    }

    // A literal is a type followed by its payload in parentheses. Empty parentheses leave the
    // payload as constructed. The payload isn't checked against the type here, neither in element
    // count nor in kind.
    Literal value() {
        DepthGuard g(*this);
        Literal l;
        l.line = cur_.line;
        l.type = type();
        expect("(");
        if (!is(")")) l.payload = payload();
        expect(")");
        return l;
    }

    // The first token or two pick the form: a blob reference, a dict in braces, a tuple in
    // parentheses, a nested typed literal, a list in brackets, or else a single scalar.
    Payload payload() {
        DepthGuard g(*this);
        Payload p;
        if (isIdent("BLOBFILE") && nextIs("(")) {
            advance();
            advance();
            p.kind = Payload::Kind::blob;
            bool havePath = false, haveOffset = false;
            while (!is(")")) {
                const std::string key = ident("'path' or 'offset'");
                expect("=");
                // Both literal styles are taken: a typed value such as string("...") or the bare
                // scalar. Keys other than path and offset are parsed and then ignored, and a
                // repeated key overwrites the earlier one.
                Literal v = startsValue() ? value() : Literal{{}, scalarPayload(), cur_.line};
                if (key == "path") {
                    if (v.payload.kind != Payload::Kind::strings || v.payload.strings.size() != 1) fail("BLOBFILE path must be a string");
                    p.blob.path = v.payload.strings[0];
                    havePath = true;
                } else if (key == "offset") {
                    if (v.payload.kind != Payload::Kind::numbers || v.payload.numbers.size() != 1) fail("BLOBFILE offset must be a number");
                    const double o = v.payload.numbers[0];
                    // Written as a negated comparison because scalarPayload() accepts nan, which
                    // fails every comparison and would slip past o < 0.
                    if (!(o >= 0) || o != std::floor(o) || o > 9.0e15) fail("invalid BLOBFILE offset");
                    p.blob.offset = static_cast<std::uint64_t>(o);
                    haveOffset = true;
                }
                if (is(",")) advance();
                else if (!is(")")) fail("expected ',' or ')' in BLOBFILE but found " + describe());
            }
            expect(")");
            if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
            return p;
        }
        if (is("{")) {
            p.kind = Payload::Kind::dict;
            advance();
            while (!is("}")) {
                // Each entry has its own braces, and keys and values are stored alternately in
                // items: {{a, b}, {c, d}} gives a, b, c, d, so entry i has its key at 2i and its
                // value at 2i + 1.
                expect("{");
                p.items.push_back(payload());
                expect(",");
                p.items.push_back(payload());
                expect("}");
                if (is(",")) advance();
                else if (!is("}")) fail("expected ',' or '}' in a dictionary but found " + describe());
            }
            expect("}");
            return p;
        }
        if (is("(")) {
            p.kind = Payload::Kind::tuple;
            advance();
            while (!is(")")) {
                p.items.push_back(payload());
                if (is(",")) advance();
                else if (!is(")")) fail("expected ',' or ')' in a tuple but found " + describe());
            }
            expect(")");
            return p;
        }
        if (startsValue()) {
            p.kind = Payload::Kind::value;
            p.value = std::make_shared<Literal>(value());
            return p;
        }
        if (is("[")) {
            array(p);
            // No element has set the kind of an empty list, so it is taken as numbers with no
            // values.
            if (p.kind == Payload::Kind::none) p.kind = Payload::Kind::numbers;  // empty list
            return p;
        }
        return scalarPayload();
    }

    // Flattens nested arrays of scalars into p.
    void array(Payload& p) {
        DepthGuard g(*this);
        expect("[");
        while (!is("]")) {
            if (is("[")) {
                array(p);
            } else {
                Payload s = scalarPayload();
                if (p.kind == Payload::Kind::none) p.kind = s.kind;
                if (s.kind != p.kind) fail("mixed element kinds in a list");
                if (s.kind == Payload::Kind::numbers) p.numbers.push_back(s.numbers[0]);
                else p.strings.push_back(std::move(s.strings[0]));
                if (p.numbers.size() + p.strings.size() > limits_.maxLiteralElements) fail("literal too large");
            }
            if (is(",")) advance();
            else if (!is("]")) fail("expected ',' or ']' in a list but found " + describe());
        }
        expect("]");
    }

    // Reads one string, number or word, so callers may rely on exactly one entry in strings or
    // numbers. Booleans become the numbers 1 and 0.
    Payload scalarPayload() {
        Payload p;
        if (cur_.kind == Tok::string) {
            p.kind = Payload::Kind::strings;
            // Moving out of cur_ is fine because the next call replaces the token.
            p.strings.push_back(std::move(cur_.str));
            advance();
            return p;
        }
        p.kind = Payload::Kind::numbers;
        double sign = 1;
        // The lexer already folds a sign into the digits that follow it, so this serves the cases
        // where it stands alone: -inf, or a minus separated from its number by a space.
        if (is("-") || is("+")) {
            sign = is("-") ? -1 : 1;
            advance();
        }
        if (cur_.kind == Tok::number) {
            p.numbers.push_back(sign * cur_.number);
            advance();
            return p;
        }
        if (cur_.kind == Tok::ident) {
            std::string s(cur_.text);
            for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            double v;
            if (s == "true") v = 1;
            else if (s == "false") v = 0;
            else if (s == "inf" || s == "infinity") v = std::numeric_limits<double>::infinity();
            else if (s == "nan") v = std::numeric_limits<double>::quiet_NaN();
            else fail("expected a value but found " + describe());
            p.numbers.push_back(sign * v);
            advance();
            return p;
        }
        fail("expected a value but found " + describe());
    }

    std::string_view src_;
    const std::string& file_;
    const ParserLimits& limits_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int depth_ = 0;
    Token cur_, next_;
};

}  // namespace

Program parseProgram(std::string_view text, const std::string& fileName, const ParserLimits& limits) {
    if (text.size() > limits.maxBytes) throw MLModelError::malformedModel(fileName, 0, "file too large");
    Parser p(text, fileName, limits);
    return p.program();
}

}  // namespace ml::mil
