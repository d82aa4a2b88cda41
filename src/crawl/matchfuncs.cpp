#include "crawl/matchfuncs.h"

#include <utility>
#include <vector>

#include "utils/text/utf8text.h"

namespace crawl {
namespace {

// One element of a compiled wildcard pattern; every kind but Star stands for exactly one
// character.
struct Token
{
    enum Kind
    {
        Literal,
        Any,
        Star,
        Set
    } kind = Literal;
    char32_t ch = 0;
    bool negated = false;
    std::u32string members;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool matches(char32_t c) const
    {
        switch (kind) {
        case Literal:
            return c == ch;
        case Any:
            return true;
        case Star:
            return false;
        case Set:
            break;
        }
        bool in = members.find(c) != std::u32string::npos;
        for (const auto& r : ranges)
            in = in || (c >= r.first && c <= r.second);
        return in != negated;
    }
};

// The members of a bracket set from the text between "[" and "]" (a leading "!" included).
// A hyphen between two characters makes a range; a hyphen first in the set (after the "!"),
// last in the set, or right after a range is a member. A range whose ends are reversed is
// dropped together with its two ends.
Token make_set(const std::u32string& content)
{
    Token t;
    t.kind = Token::Set;
    t.negated = !content.empty() && content[0] == U'!';
    std::vector<std::u32string> chunks;
    if (content.find(U'-') == std::u32string::npos) {
        chunks.push_back(content);
    } else {
        std::size_t from = 0;
        std::size_t k = t.negated ? 2 : 1;
        for (;;) {
            k = k < content.size() ? content.find(U'-', k) : std::u32string::npos;
            if (k == std::u32string::npos)
                break;
            chunks.push_back(content.substr(from, k - from));
            from = k + 1;
            k += 3;
        }
        const std::u32string last = content.substr(from);
        if (!last.empty())
            chunks.push_back(last);
        else
            chunks.back().push_back(U'-');
        for (std::size_t k2 = chunks.size() - 1; k2 > 0; --k2) {
            if (!chunks[k2 - 1].empty() && !chunks[k2].empty() && chunks[k2 - 1].back() > chunks[k2].front()) {
                chunks[k2 - 1] = chunks[k2 - 1].substr(0, chunks[k2 - 1].size() - 1) + chunks[k2].substr(1);
                chunks.erase(chunks.begin() + std::ptrdiff_t(k2));
            }
        }
    }
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        std::u32string part = chunks[k];
        if (k == 0 && t.negated && !part.empty())
            part.erase(0, 1);
        t.members += part;
        if (k > 0 && !chunks[k - 1].empty() && !chunks[k].empty()) {
            const char32_t lo = chunks[k - 1].back();
            const char32_t hi = chunks[k].front();
            if (lo <= hi)
                t.ranges.emplace_back(lo, hi);
        }
    }
    return t;
}

std::vector<Token> compile(const std::u32string& pat)
{
    std::vector<Token> tokens;
    const std::size_t n = pat.size();
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = pat[i++];
        if (c == U'*') {
            if (tokens.empty() || tokens.back().kind != Token::Star) {
                Token t;
                t.kind = Token::Star;
                tokens.push_back(t);
            }
        } else if (c == U'?') {
            Token t;
            t.kind = Token::Any;
            tokens.push_back(t);
        } else if (c == U'[') {
            std::size_t j = i;
            if (j < n && pat[j] == U'!')
                ++j;
            if (j < n && pat[j] == U']')
                ++j;
            while (j < n && pat[j] != U']')
                ++j;
            if (j >= n) {
                Token t;
                t.ch = c; // no closing bracket: the "[" stands for itself
                tokens.push_back(t);
            } else {
                tokens.push_back(make_set(pat.substr(i, j - i)));
                i = j + 1;
            }
        } else {
            Token t;
            t.ch = c;
            tokens.push_back(t);
        }
    }
    return tokens;
}

bool match_tokens(const std::vector<Token>& tokens, const std::u32string& text)
{
    const std::size_t n = text.size(), m = tokens.size();
    std::size_t t = 0, p = 0;
    std::size_t star = m; // position of the last "*" seen, m for none
    std::size_t star_t = 0;
    while (t < n) {
        if (p < m && tokens[p].kind == Token::Star) {
            star = p++;
            star_t = t;
            continue;
        }
        if (p < m && tokens[p].matches(text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (star == m)
            return false;
        p = star + 1;
        t = ++star_t;
    }
    while (p < m && tokens[p].kind == Token::Star)
        ++p;
    return p == m;
}

} // namespace

bool match_string_inlist(const std::string& mystr, const std::vector<std::string>& defs)
{
    const std::u32string text = sornex::text::to_utf32(sornex::text::to_lower(mystr));
    for (const std::string& def : defs) {
        if (def.empty())
            continue;
        if (match_tokens(compile(sornex::text::to_utf32(sornex::text::to_lower(def))), text))
            return true;
    }
    return false;
}

bool wildcard_match(const std::string& mystr, const std::string& wildcard, bool ignorecase)
{
    if (ignorecase)
        return match_tokens(compile(sornex::text::to_utf32(sornex::text::to_lower(wildcard))),
                            sornex::text::to_utf32(sornex::text::to_lower(mystr)));
    return match_tokens(compile(sornex::text::to_utf32(wildcard)), sornex::text::to_utf32(mystr));
}

} // namespace crawl
