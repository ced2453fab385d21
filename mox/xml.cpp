// xml.cpp - the XML-style item scanner of `parse`: `scanxmlid` reads a name and `scanxml`
// reads the next item (processing instruction, comment, declaration, tag or text) and
// hands the script's handler for that kind of item, with the item's parts bound, to a
// target. No tree is built and nothing is validated. The text comes from part files, tool
// and probe output: names and values are cut to their sizes, nesting is limited, and an
// item that does not close ends the scan.
#include "mox/bi_common.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace mox;
using namespace mox::bi;

namespace {

constexpr size_t kNameMax = 127;      // characters of an item name kept
constexpr size_t kAttrNameMax = 63;   // characters of an attribute name kept
constexpr size_t kAttrValueMax = 64;  // bytes of an attribute value kept
// Applies only to comments and instructions. Text items and the body of a declaration are passed
// on at full length.
constexpr size_t kTextMax = 127;      // bytes of a comment or instruction kept
constexpr size_t kDeclIdMax = 15;     // characters of a declaration's identifier kept
// Unlike the limits above this is no cut: a longer run of letters is not a reference at all and
// stays in the text as written.
constexpr size_t kEntityMax = 16;     // letters of a character entity name
constexpr int kNestMax = 1000;        // "<" nesting inside a declaration

// `name` is NUL-terminated and `code` is the code point that `put_char` encodes.
struct Entity {
    const char *name;
    int code;
};

// The character entity names, sorted by their bytes for a binary search.
const Entity kEntities[] = {
    {"AElig", 198}, {"Aacute", 193}, {"Acirc", 194}, {"Agrave", 192}, {"Alpha", 913}, {"Aring", 197},
    {"Atilde", 195}, {"Auml", 196}, {"Beta", 914}, {"Ccedil", 199}, {"Chi", 935}, {"Dagger", 8225},
    {"Delta", 916}, {"ETH", 208}, {"Eacute", 201}, {"Ecirc", 202}, {"Egrave", 200}, {"Epsilon", 917},
    {"Eta", 919}, {"Euml", 203}, {"Gamma", 915}, {"Iacute", 205}, {"Icirc", 206}, {"Igrave", 204},
    {"Iota", 921}, {"Iuml", 207}, {"Kappa", 922}, {"Lambda", 923}, {"Mu", 924}, {"Ntilde", 209}, {"Nu", 925},
    {"OElig", 338}, {"Oacute", 211}, {"Ocirc", 212}, {"Ograve", 210}, {"Omega", 937}, {"Omicron", 927},
    {"Oslash", 216}, {"Otilde", 213}, {"Ouml", 214}, {"Phi", 934}, {"Pi", 928}, {"Prime", 8243}, {"Psi", 936},
    {"Rho", 929}, {"Scaron", 352}, {"Sigma", 931}, {"THORN", 222}, {"Tau", 932}, {"Theta", 920},
    {"Uacute", 218}, {"Ucirc", 219}, {"Ugrave", 217}, {"Upsilon", 933}, {"Uuml", 220}, {"Xi", 926},
    {"Yacute", 221}, {"Yuml", 376}, {"Zeta", 918}, {"aacute", 225}, {"acirc", 226}, {"acute", 180},
    {"aelig", 230}, {"agrave", 224}, {"alefsym", 8501}, {"alpha", 945}, {"amp", 38}, {"and", 8743},
    {"ang", 8736}, {"apos", 39}, {"aring", 229}, {"asymp", 8776}, {"atilde", 227}, {"auml", 228},
    {"bdquo", 8222}, {"beta", 946}, {"brvbar", 166}, {"bull", 8226}, {"cap", 8745}, {"ccedil", 231},
    {"cedil", 184}, {"cent", 162}, {"chi", 967}, {"circ", 710}, {"clubs", 9827}, {"cong", 8773},
    {"copy", 169}, {"crarr", 8629}, {"cup", 8746}, {"curren", 164}, {"dArr", 8659}, {"dagger", 8224},
    {"darr", 8595}, {"deg", 176}, {"delta", 948}, {"diams", 9830}, {"divide", 247}, {"eacute", 233},
    {"ecirc", 234}, {"egrave", 232}, {"empty", 8709}, {"emsp", 8195}, {"ensp", 8194}, {"epsilon", 949},
    {"equiv", 8801}, {"eta", 951}, {"eth", 240}, {"euml", 235}, {"euro", 8364}, {"exist", 8707},
    {"fnof", 402}, {"forall", 8704}, {"frac12", 189}, {"frac14", 188}, {"frac34", 190}, {"frasl", 8260},
    {"gamma", 947}, {"ge", 8805}, {"gt", 62}, {"hArr", 8660}, {"harr", 8596}, {"hearts", 9829},
    {"hellip", 8230}, {"iacute", 237}, {"icirc", 238}, {"iexcl", 161}, {"igrave", 236}, {"image", 8465},
    {"infin", 8734}, {"int", 8747}, {"iota", 953}, {"iquest", 191}, {"isin", 8712}, {"iuml", 239},
    {"kappa", 954}, {"lArr", 8656}, {"lambda", 955}, {"lang", 9001}, {"laquo", 171}, {"larr", 8592},
    {"lceil", 8968}, {"ldquo", 8220}, {"le", 8804}, {"lfloor", 8970}, {"lowast", 8727}, {"loz", 9674},
    {"lrm", 8206}, {"lsaquo", 8249}, {"lsquo", 8216}, {"lt", 60}, {"macr", 175}, {"mdash", 8212},
    {"micro", 181}, {"middot", 183}, {"minus", 8722}, {"mu", 956}, {"nabla", 8711}, {"nbsp", 160},
    {"ndash", 8211}, {"ne", 8800}, {"ni", 8715}, {"not", 172}, {"notin", 8713}, {"nsub", 8836},
    {"ntilde", 241}, {"nu", 957}, {"oacute", 243}, {"ocirc", 244}, {"oelig", 339}, {"ograve", 242},
    {"oline", 8254}, {"omega", 969}, {"omicron", 959}, {"oplus", 8853}, {"or", 8744}, {"ordf", 170},
    {"ordm", 186}, {"oslash", 248}, {"otilde", 245}, {"otimes", 8855}, {"ouml", 246}, {"para", 182},
    {"part", 8706}, {"permil", 8240}, {"perp", 8869}, {"phi", 966}, {"pi", 960}, {"piv", 982},
    {"plusmn", 177}, {"pound", 163}, {"prime", 8242}, {"prod", 8719}, {"prop", 8733}, {"psi", 968},
    {"quot", 34}, {"rArr", 8658}, {"radic", 8730}, {"rang", 9002}, {"raquo", 187}, {"rarr", 8594},
    {"rceil", 8969}, {"rdquo", 8221}, {"real", 8476}, {"reg", 174}, {"rfloor", 8971}, {"rho", 961},
    {"rlm", 8207}, {"rsaquo", 8250}, {"rsquo", 8217}, {"sbquo", 8218}, {"scaron", 353}, {"sdot", 8901},
    {"sect", 167}, {"shy", 173}, {"sigma", 963}, {"sigmaf", 962}, {"sim", 8764}, {"spades", 9824},
    {"sub", 8834}, {"sube", 8838}, {"sum", 8721}, {"sup", 8835}, {"sup1", 185}, {"sup2", 178}, {"sup3", 179},
    {"supe", 8839}, {"szlig", 223}, {"tau", 964}, {"there4", 8756}, {"theta", 952}, {"thetasym", 977},
    {"thinsp", 8201}, {"thorn", 254}, {"tilde", 732}, {"times", 215}, {"trade", 8482}, {"uArr", 8657},
    {"uacute", 250}, {"uarr", 8593}, {"ucirc", 251}, {"ugrave", 249}, {"uml", 168}, {"upsih", 978},
    {"upsilon", 965}, {"uuml", 252}, {"weierp", 8472}, {"xi", 958}, {"yacute", 253}, {"yen", 165},
    {"yuml", 255}, {"zeta", 950}, {"zwj", 8205}, {"zwnj", 8204},
};

// Binary search over `kEntities`; `name` is `len` letters inside the input and not NUL-terminated.
// Returns -1 for an unknown name. A new entry must go in its byte-order place, capitals before
// small letters, or the search can miss it and its neighbours.
int entity_code(const char *name, size_t len)
{
    size_t lo = 0, hi = sizeof kEntities / sizeof kEntities[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = strncmp(kEntities[mid].name, name, len);
        // strncmp looks at `len` bytes only, so a longer table name with the same start compares
        // equal. Looking up "pi" at the entry "piv" gives 0, but name[2] is 'v', so the entry
        // counts as greater and the search goes on below it.
        if (c == 0 && kEntities[mid].name[len] != '\0')
            c = 1;
        if (c == 0)
            return kEntities[mid].code;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// Plain range tests, so the result does not depend on the locale and a byte above 127 is simply no
// letter, also where char is signed.
bool ascii_alpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

void skip_space(const char **c)
{
    // The NUL at the end of the input is not a space, so the loop stops there.
    while (is_space(**c))
        ++*c;
}

// An XML-style name; the cursor moves past all of it, `limit` characters are kept.
bool scan_name(const char **c, size_t limit, std::string *out)
{
    const char *p = *c;
    // A digit, '-' or '.' may follow but not start a name. On failure the cursor has not moved.
    if (!ascii_alpha(*p) && *p != '_' && *p != ':')
        return false;
    const char *start = p;
    while (ascii_alpha(*p) || ascii_digit(*p) || *p == '-' || *p == '.' || *p == ':' || *p == '_')
        ++p;
    size_t n = static_cast<size_t>(p - start);
    // With a limit of 63, a name of 70 characters is kept as its first 63 while the cursor still
    // moves by 70, so the other 7 are not read as something new.
    out->assign(start, n < limit ? n : limit);
    *c = p;
    return true;
}

// Appends the character `code` in the locale's multibyte encoding.
void put_char(std::string *out, int64_t code)
{
    char mb[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    // The range is tested before the cast to wchar_t. wctomb itself gives -1 for a character that
    // the current locale cannot represent.
    int n = code >= 0 && code <= 0x10FFFF ? wctomb(mb, static_cast<wchar_t>(code)) : -1;
    if (n < 0 || n > 16) {
        fprintf(stderr, "%s: failed to convert unicode \\x%04X to string - rc %d\n", mox_codeid(),
                static_cast<unsigned>(code), -22);
        // Nothing is appended, yet `reference` still reports success, so such a reference
        // disappears from the text instead of staying as written.
        return;
    }
    out->append(mb, static_cast<size_t>(n));
}

// One reference after its "&" at `p`; false (nothing used) when it is not closed by ";".
bool reference(const char *p, const char **end, std::string *out)
{
    if (*p == '#') {
        ++p;
        int base = 10;
        if (*p == 'x' || *p == 'X') {
            base = 16;
            ++p;
        }
        // Digits are gathered in the chosen base: for "#x41;" v goes 0, 4, 4 * 16 + 1 = 65, which
        // is 'A'.
        int64_t v = 0;
        const char *digits = p;
        for (;; ++p) {
            int d = ascii_digit(*p) ? *p - '0'
                    : base == 16 && *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                    : base == 16 && *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                                           : -1;
            if (d < 0)
                break;
            // Once v is above 0x7FFFFFFF further digits are passed over but not added. The largest
            // possible value, 0x7FFFFFFF * 16 + 15, fits in 64 bits, and `put_char` rejects it as
            // out of range.
            if (v <= 0x7FFFFFFF)
                v = v * base + d;
        }
        // "&#;" has no digits and "&#65 " no semicolon; both are refused before anything is
        // written to `out`.
        if (p == digits || *p != ';')
            return false;
        put_char(out, v);
        *end = p + 1;
        return true;
    }
    const char *name = p;
    while (ascii_alpha(*p) && static_cast<size_t>(p - name) < kEntityMax)
        ++p;
    size_t n = static_cast<size_t>(p - name);
    if (n == 0 || *p != ';')
        return false;
    int code = entity_code(name, n);
    // An unknown but well-formed name is reported and used up, so it leaves nothing in the text.
    if (code < 0)
        fprintf(stderr, "%s: unknown XML escape '%.*s'\n", mox_codeid(), static_cast<int>(n), name);
    else
        put_char(out, code);
    *end = p + 1;
    return true;
}

// Copies the text from `p` to `end` and replaces its references. `item` calls it for text items
// only; comments, instructions and declarations are passed on undecoded.
std::string decode_text(const char *p, const char *end)
{
    std::string out;
    while (p < end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', static_cast<size_t>(end - p)));
        if (!amp) {
            out.append(p, static_cast<size_t>(end - p));
            break;
        }
        out.append(p, static_cast<size_t>(amp - p));
        const char *after;
        // `reference` reads without knowing `end`. For `item` that is enough, because `end` is at
        // a "<" or at the final NUL and neither can be part of a reference. Going on at `after`
        // means the result is not decoded again: "&amp;lt;" gives "&lt;".
        if (reference(amp + 1, &after, &out) && after <= end) {
            p = after;
        } else {
            // An "&" that opens no reference is kept, and scanning goes on right behind it, so "a
            // & b" comes out unchanged.
            out += '&';
            p = amp + 1;
        }
    }
    return out;
}

// The length is given explicitly because decoded text may hold a NUL byte, as from "&#0;".
mox_value_t *str_value(const std::string &s) { return mox_string_new(s.data(), s.size()); }

// The handler for an item kind, when there is one.
mox_value_t *handler(mox_dir_t *d, const char *kind)
{
    // An entry that is not a closure counts as no handler, so items of that kind are skipped.
    mox_value_t *h = mox_dir_get(d, kind);
    return is_closure(h) ? h : nullptr;
}

// The handler with the item's parts bound; null when binding fails.
mox_value_t *bind_parts(mox_state_t *st, mox_value_t *h, std::vector<mox_value_t *> parts)
{
    mox_value_t *v = h;
    // Parts are bound in vector order, which is the order in which the handler gets them. One null
    // part makes the whole result null.
    for (mox_value_t *part : parts) {
        if (!part || !v)
            return nullptr;
        Pin pin(st, v);
        v = mox::raw_closure_bind(v, part, st, true);
    }
    return v;
}

// Cut to `limit` bytes.
std::string kept(const char *p, size_t n, size_t limit) { return std::string(p, n < limit ? n : limit); }

// Skipped means there was no handler and the cursor has moved on. Handled means `*out` was set,
// perhaps to null when binding failed. Failed is an item that is malformed or not closed, Ended
// the end of the input; in both the cursor stays.
enum class Step { Skipped, Handled, Failed, Ended };

void bad_item() { printf("%s: failed to parse '<' item - ignoring\n", mox_codeid()); }

// Attributes up to "/>" or ">"; `into` null when they are not collected.
bool attributes(const char **c, mox_dir_t *into)
{
    for (;;) {
        // Remembered to see whether any space was passed: each attribute must be preceded by
        // space, so a="1"b="2" is refused at the b.
        const char *before = *c;
        skip_space(c);
        // The closing characters are left for the caller, which tells "/>" from ">" by them.
        if (**c == '>' || (**c == '/' && (*c)[1] == '>'))
            return true;
        std::string name;
        if (*c == before || !scan_name(c, kAttrNameMax, &name))
            return false;
        skip_space(c);
        if (**c != '=')
            return false;
        ++*c;
        skip_space(c);
        char buf[kAttrValueMax + 1];
        size_t len = 0;
        if (!mox_scan_quoted(c, buf, sizeof buf, &len))
            return false;
        // Without a directory the attributes are still checked and passed over, since the end of
        // the tag is found only this way.
        if (into) {
            mox_value_t *v = mox_string_new(buf, len);
            // An attribute whose value could not be created is left out, and the tag is still
            // handled.
            if (v)
                mox_dir_set(into, name.c_str(), v);
        }
    }
}

// One item at the cursor: moves the cursor past it when it is skipped or handled.
Step item(const char **c, mox_state_t *st, mox_dir_t *d, mox_value_t **out)
{
    const char *p = *c;
    if (*p == '\0')
        return Step::Ended;
    // Text runs to the next "<" or the end of the input and is never empty. Text of spaces alone
    // also counts as an item.
    if (*p != '<') {
        const char *end = strchr(p, '<');
        if (!end)
            end = p + strlen(p);
        *c = end;
        // The cursor has already moved, so text without a handler is passed over undecoded.
        mox_value_t *h = handler(d, "text");
        if (!h)
            return Step::Skipped;
        mox_value_t *text = str_value(decode_text(p, end));
        Pin pin(st, text);
        *out = bind_parts(st, h, {text});
        return Step::Handled;
    }
    const char *kind;
    std::vector<mox_value_t *> parts;
    // The pins must last until `bind_parts` has run at the end of the function, and their number
    // depends on the kind of item, hence a vector rather than locals.
    std::vector<std::unique_ptr<Pin>> pins;
    // Pins each part as soon as it exists, before the next one is created.
    auto part = [&](mox_value_t *v) {
        parts.push_back(v);
        pins.push_back(std::make_unique<Pin>(st, v));
    };
    if (strncmp(p, "<?", 2) == 0) {
        const char *end = strstr(p + 2, "?>");
        if (!end)
            return Step::Failed;
        kind = "pi";
        *c = end + 2;
        if (handler(d, kind))
            part(str_value(kept(p + 2, static_cast<size_t>(end - p - 2), kTextMax)));
    } else if (strncmp(p, "<!--", 4) == 0) {
        const char *end = strstr(p + 4, "--");
        if (!end)
            return Step::Failed;
        // The first "--" after the opening must belong to "-->", so "<!-- a -- b -->" fails.
        // Reading end[2] stays within the string, at worst at its NUL.
        if (end[2] != '>') {
            bad_item();
            return Step::Failed;
        }
        kind = "cmt";
        *c = end + 3;
        if (handler(d, kind))
            part(str_value(kept(p + 4, static_cast<size_t>(end - p - 4), kTextMax)));
    } else if (p[1] == '!') {
        const char *q = p + 2, *id = q;
        while (ascii_alpha(*q) || ascii_digit(*q) || *q == '_')
            ++q;
        // An identifier is required directly after "<!", so "<![CDATA[" ends here as a bad item.
        if (q == id) {
            bad_item();
            return Step::Failed;
        }
        std::string ident = kept(id, static_cast<size_t>(q - id), kDeclIdMax);
        skip_space(&q);
        const char *rest = q;
        // Counts the inner "<" still open; the ">" met at depth 0 closes the declaration. In
        // "<!DOCTYPE a [<!ELEMENT b (c)>]>" the inner "<" raises it to 1, the first ">" lowers it
        // to 0 and the last one ends the loop. Quotes are not looked at, so a ">" inside them
        // counts too.
        int depth = 0;
        for (; *q; ++q) {
            if (*q == '<' && ++depth > kNestMax)
                return Step::Failed;
            if (*q == '>' && depth-- == 0)
                break;
        }
        // The loop ran to the end of the input without the closing ">".
        if (*q != '>')
            return Step::Failed;
        kind = "decl";
        *c = q + 1;
        if (handler(d, kind)) {
            part(str_value(ident));
            // For the example above the handler gets "DOCTYPE" and "a [<!ELEMENT b (c)>]".
            part(str_value(std::string(rest, static_cast<size_t>(q - rest))));
        }
    } else if (p[1] == '/') {
        const char *q = p + 2;
        std::string name;
        if (!scan_name(&q, kNameMax, &name)) {
            bad_item();
            return Step::Failed;
        }
        // Space may stand before the ">" but not between "</" and the name. The name is not
        // compared with any earlier start tag.
        skip_space(&q);
        if (*q != '>') {
            bad_item();
            return Step::Failed;
        }
        kind = "etag";
        *c = q + 1;
        if (handler(d, kind))
            part(str_value(name));
    } else {
        const char *q = p + 1;
        std::string name;
        if (!scan_name(&q, kNameMax, &name)) {
            bad_item();
            return Step::Failed;
        }
        mox_dir_t *attrs = nullptr;
        // Whether the tag is "stag" or "mttag" is known only after its attributes, so they are
        // collected if either kind has a handler.
        if (handler(d, "stag") || handler(d, "mttag"))
            attrs = mox_dir_new();
        // Pinned before `attributes` creates the values that go into it.
        Pin pa(st, attrs ? &attrs->hdr : nullptr);
        if (!attributes(&q, attrs)) {
            bad_item();
            return Step::Failed;
        }
        kind = *q == '/' ? "mttag" : "stag";
        *c = q + (*q == '/' ? 2 : 1);
        if (handler(d, kind)) {
            part(str_value(name));
            // If a handler exists but the directory could not be created, this null part makes
            // `bind_parts` fail.
            part(attrs ? &attrs->hdr : nullptr);
        }
    }
    // `kind` is settled now. The branches filled `parts` under the same test, so without a handler
    // there is nothing to bind.
    mox_value_t *h = handler(d, kind);
    if (!h)
        return Step::Skipped;
    *out = bind_parts(st, h, parts);
    return Step::Handled;
}

// Passes over items without a handler until one is handled. With only "stag" in the directory, the
// input hi<!--x--><a b="1">rest skips the text and the comment, binds "a" and its attributes, and
// leaves the cursor at "rest".
mox_value_t *sc_xml(const char **c, mox_state_t *st, void *data)
{
    auto *d = static_cast<mox_dir_t *>(data);
    // Works on a copy: the caller's cursor changes only on success, so a failed scan does not use
    // up the items skipped before it.
    const char *p = *c;
    for (;;) {
        mox_value_t *bound = nullptr;
        switch (item(&p, st, d, &bound)) {
        case Step::Skipped:
            // Continues the for loop. A skipped item has moved `p` by at least one character, so
            // the loop comes to an end.
            continue;
        case Step::Handled:
            // The item was well formed but its parts could not be bound; that counts as a failed
            // scan, not as a skipped item.
            if (!bound)
                return nullptr;
            *c = p;
            return bound;
        case Step::Failed:
        case Step::Ended:
            return nullptr;
        }
    }
}

mox_value_t *sc_xmlid(const char **c, mox_state_t *, void *)
{
    std::string name;
    // Leading space is not skipped: the name must start right at the cursor.
    return scan_name(c, kNameMax, &name) ? str_value(name) : nullptr;
}

mox_value_t *b_scanxmlid(mox_value_t *, mox_state_t *st)
{
    // Arguments count from 1 in the order of the help text, so 2 is the parse object and 1 the
    // target.
    return mox_scan_command(st, mox_arg(st, 2), mox_arg(st, 1), sc_xmlid, nullptr);
}

mox_value_t *b_scanxml(mox_value_t *, mox_state_t *st)
{
    mox_value_t *d = mox_arg(st, 1);
    // Anything but a directory gives null before any text is scanned.
    if (!is_dir(d))
        return &mox_null;
    // Pinned for the whole scan, as `sc_xml` reaches the directory only through the raw pointer
    // given to it below.
    Pin pin(st, d);
    return mox_scan_command(st, mox_arg(st, 3), mox_arg(st, 2), sc_xml, as_dir(d));
}

}  // namespace

extern "C" int mox_xml_register(mox_state_t *, mox_dir_t *dir)
{
    if (!dir)
        return 0;
    // The closing number is the argument count and must match the highest `mox_arg` index used in
    // the function, 2 here and 3 for `scanxml`.
    mox_add_fn(dir, "scanxmlid", "<@string> <parseobj> - parse XML-style name in <parseobj>", b_scanxmlid, 2);
    mox_add_fn(dir, "scanxml", "<d> <@fn> <parseobj> - bind d.pi|cmt|decl|mttag|stag|etag|text to XML item",
               b_scanxml, 3);
    return 1;
}
