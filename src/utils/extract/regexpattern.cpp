#include "utils/extract/regexpattern.h"

#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "utils/base/trace.h"
#include "utils/text/utf8text.h"

namespace sornex::extract {
namespace {

// Memory that one match may use for backtracking, and the largest JIT stack; a match that needs
// more fails its page instead of taking the machine's memory.
constexpr std::uint32_t heap_limit_kib = 64 * 1024;
constexpr std::size_t jit_stack_max = 8 * 1024 * 1024;

std::string error_text(int code)
{
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0)
        return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf));
}

pcre2_code* as_code(void* p)
{
    return static_cast<pcre2_code*>(p);
}

struct MatchState
{
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;

    explicit MatchState(const pcre2_code* code, bool jit)
    {
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        context = pcre2_match_context_create(nullptr);
        if (!data || !context)
            throw Error("out of memory for the pattern");
        pcre2_set_heap_limit(context, heap_limit_kib);
        if (jit) {
            stack = pcre2_jit_stack_create(32 * 1024, jit_stack_max, nullptr);
            if (stack)
                pcre2_jit_stack_assign(context, nullptr, stack);
        }
    }
    ~MatchState()
    {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    MatchState(const MatchState&) = delete;
    MatchState& operator=(const MatchState&) = delete;
};

bool has_jit(const pcre2_code* code)
{
    std::size_t size = 0;
    return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
}

} // namespace

RegexPattern::RegexPattern(std::string_view pattern, bool caseless) : m_source(pattern)
{
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc)
        throw Error("out of memory for the pattern");
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(cc, PCRE2_BSR_UNICODE);
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (caseless)
        options |= PCRE2_CASELESS;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code)
        throw Error("invalid pattern: " + error_text(err) + " at offset " + std::to_string(offset));
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // without JIT support the interpreter runs
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &m_captures);
    m_code = code;
}

RegexPattern::~RegexPattern()
{
    pcre2_code_free(as_code(m_code));
}

std::vector<std::string_view> RegexPattern::find_all(std::string_view text, Utf8 utf8) const
{
    const pcre2_code* code = as_code(m_code);
    const bool jit = has_jit(code);
    MatchState state(code, jit);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const PCRE2_SIZE length = text.size();
    std::vector<std::string_view> out;
    PCRE2_SIZE start = 0;
    std::uint32_t retry = 0; // PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED after an empty match
    // The text is checked once here (faster than the engine's own check, which would also run
    // only on the first call); the engine then trusts it.
    if (utf8 == Utf8::Check && !sornex::text::is_valid(text))
        throw Error("the page text is not valid UTF-8");
    const std::uint32_t utf_check = PCRE2_NO_UTF_CHECK;
    for (;;) {
        // The JIT entry point skips the checks that pcre2_match repeats on every call; it does not
        // take ANCHORED, which only the retry after an empty match uses.
        const int rc = jit && retry == 0
                           ? pcre2_jit_match(code, subject, length, start, utf_check, state.data, state.context)
                           : pcre2_match(code, subject, length, start, retry | utf_check, state.data, state.context);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (retry == 0 || start >= length)
                break;
            // No non-empty match at the place of the empty one: go on one character further.
            ++start;
            while (start < length && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                ++start;
            retry = 0;
            continue;
        }
        if (rc < 0) {
            throw Error("the pattern could not be applied to this page: " + error_text(rc));
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
        const PCRE2_SIZE ms = ov[0], me = ov[1];
        if (m_captures == 1) {
            if (ov[2] == PCRE2_UNSET || rc < 2)
                out.emplace_back(text.data() + ms, 0);
            else
                out.push_back(text.substr(ov[2], ov[3] - ov[2]));
        } else {
            out.push_back(text.substr(ms, me > ms ? me - ms : 0));
        }
        if (me == ms) {
            retry = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        } else {
            retry = 0;
        }
        start = me;
        if (start > length)
            break;
    }
    return out;
}

bool RegexPattern::search(std::string_view text) const
{
    const pcre2_code* code = as_code(m_code);
    MatchState state(code, false);
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, state.data, state.context);
    return rc >= 0;
}

} // namespace sornex::extract
