/*
 * Finds the texts in C++ or QML and JavaScript source that a user may see: literals passed to t,
 * tr or qsTr, and literals that contain Cyrillic. The Lexer turns the code into tokens and drops
 * comments, C++ neighbours are joined into one literal, the arguments of translation calls are
 * marked by token index, and interfaceTexts then picks from the result. Joining has to come before
 * marking, because the marks are positions in the joined list. Broken source is not reported; the
 * scan goes on as well as it can to the end.
 */
#include "l10n/source_scanner.h"

#include <QFileInfo>
#include <QSet>
#include <QStringList>

namespace quorvel::test {

namespace {

// A String token holds the value after escapes are decoded, so it can be compared with the texts
// of a translation table. The line is the one where the token starts, counted from 1.
struct Token {
    enum Kind { Ident, String, Number, Punct } kind;
    QString text;  // identifier or punctuation as written; a string's decoded value
    int line = 0;
};

bool isIdentStart(QChar c, SourceDialect dialect) {
    return c.isLetter() || c == u'_' || (dialect == SourceDialect::Qml && c == u'$');
}
bool isIdentChar(QChar c, SourceDialect dialect) { return isIdentStart(c, dialect) || c.isDigit(); }

// The -1 for other characters is what ends a run of hex digits in escape().
int hexValue(QChar c) {
    if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
    return -1;
}

// One pass from left to right: i_ never moves back, and a branch of run() consumes at least one
// character, so the loop ends. Code that passes over a line break must add to line_, or later
// tokens get wrong lines. It keeps a reference to the source text, which has to outlive it, and an
// object is meant for one run.
class Lexer {
public:
    Lexer(const QString& code, SourceDialect dialect) : s_(code), dialect_(dialect) {}

    QList<Token> run() {
        while (i_ < s_.size()) {
            const QChar c = s_[i_];
            if (c == u'\n') {
                ++line_;
                ++i_;
            } else if (c.isSpace()) {
                ++i_;
            } else if (c == u'/' && peek(1) == u'/') {
                while (i_ < s_.size() && s_[i_] != u'\n') ++i_;
            } else if (c == u'/' && peek(1) == u'*') {
                i_ += 2;
                while (i_ < s_.size() && !(s_[i_] == u'*' && peek(1) == u'/')) advance();
                i_ += 2;
            } else if (isIdentStart(c, dialect_)) {
                identifier();
            } else if (c.isDigit() || (c == u'.' && peek(1).isDigit())) {
                number();
            } else if (c == u'"') {
                quoted(u'"', tokenLine());
            } else if (c == u'\'') {
                if (dialect_ == SourceDialect::Cpp) {
                    // In C++ single quotes hold a character, never a text. Skipping it whole also
                    // keeps '"' from opening a string.
                    skipCharLiteral();
                } else {
                    quoted(u'\'', tokenLine());
                }
            } else if (c == u'`' && dialect_ == SourceDialect::Qml) {
                quoted(u'`', tokenLine());
            } else if (c == u'/' && dialect_ == SourceDialect::Qml && regexMayStart()) {
                skipRegex();
            } else {
                // Punctuation is stored one character at a time, so :: becomes two tokens and a
                // bracket is always a token of its own.
                tokens_.append({Token::Punct, QString(c), line_});
                ++i_;
            }
        }
        return tokens_;
    }

private:
    // Gives a null character past the end, which equals none of the characters tested for.
    QChar peek(qsizetype ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : QChar(); }
    int tokenLine() const { return line_; }
    void advance() {
        if (i_ < s_.size() && s_[i_] == u'\n') ++line_;
        ++i_;
    }

    void identifier() {
        const qsizetype start = i_;
        while (i_ < s_.size() && isIdentChar(s_[i_], dialect_)) ++i_;
        const QString word = s_.mid(start, i_ - start);
        if (dialect_ == SourceDialect::Cpp && i_ < s_.size()) {
            static const QSet<QString> stringPrefixes{"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
            static const QSet<QString> charPrefixes{"u8", "u", "U", "L"};
            // A prefix directly before a quote belongs to the literal, so u8"x" gives one String
            // token and no identifier. Another word, such as a macro name, stays an identifier
            // before its string.
            if (s_[i_] == u'"' && stringPrefixes.contains(word)) {
                if (word.endsWith(u'R')) {
                    rawString();
                } else {
                    quoted(u'"', line_);
                }
                return;
            }
            if (s_[i_] == u'\'' && charPrefixes.contains(word)) {
                skipCharLiteral();
                return;
            }
        }
        tokens_.append({Token::Ident, word, line_});
    }

    void number() {
        const qsizetype start = i_;
        // Taken without a test, since the number may begin with a dot.
        ++i_;
        while (i_ < s_.size()) {
            const QChar c = s_[i_];
            if (c.isLetterOrNumber() || c == u'_' || c == u'.') {
                // A sign joins the number only after an exponent letter: 1e-5 is one token, while
                // 1-5 is three. In C++ the quote in 1'000 is taken here as well, or it would open
                // a character literal.
                ++i_;
            } else if ((c == u'+' || c == u'-') && QString("eEpP").contains(s_[i_ - 1])) {
                ++i_;
            } else if (c == u'\'' && dialect_ == SourceDialect::Cpp && peek(1).isLetterOrNumber()) {
                ++i_;  // digit separator
            } else {
                break;
            }
        }
        tokens_.append({Token::Number, s_.mid(start, i_ - start), line_});
    }

    void skipCharLiteral() {
        ++i_;
        while (i_ < s_.size() && s_[i_] != u'\'' && s_[i_] != u'\n') {
            // The character after a backslash is passed over, so '\'' ends at its last quote.
            if (s_[i_] == u'\\') ++i_;
            ++i_;
        }
        if (i_ < s_.size() && s_[i_] == u'\'') ++i_;
    }

    // A '/' starts a regular expression unless it follows something that ends
    // an operand.
    bool regexMayStart() const {
        if (peek(1) == u'/' || peek(1) == u'*') return false;
        if (tokens_.isEmpty()) return true;
        const Token& last = tokens_.last();
        // After these words an operand follows, so the slash in return /x/ opens an expression.
        // After any other identifier it divides.
        static const QSet<QString> keywords{"return", "typeof", "case", "do", "else", "in", "of",
                                            "new", "delete", "void", "throw", "instanceof", "yield"};
        switch (last.kind) {
        case Token::Ident:
            return keywords.contains(last.text);
        case Token::Number:
        case Token::String:
            return false;
        case Token::Punct:
            // A closing bracket ends an operand, so in (a + b) / 2 the slash divides. After = or (
            // or a comma it opens an expression.
            return last.text != ")" && last.text != "]" && last.text != "}";
        }
        return true;
    }

    void skipRegex() {
        ++i_;
        // Inside square brackets a slash does not end the expression: /[/"]/ runs to its last
        // slash. Stopping early would let the quote open a string and upset the tokens after it.
        bool inClass = false;
        while (i_ < s_.size() && s_[i_] != u'\n') {
            const QChar c = s_[i_];
            if (c == u'\\') {
                i_ += 2;
                continue;
            }
            if (c == u'[') inClass = true;
            if (c == u']') inClass = false;
            ++i_;
            if (c == u'/' && !inClass) break;
        }
        while (i_ < s_.size() && s_[i_].isLetter()) ++i_;  // flags
        // Stored as a Number so that a slash after it reads as division, and so that its contents
        // are never taken for an interface text.
        tokens_.append({Token::Number, QStringLiteral("/regex/"), line_});
    }

    void rawString() {
        const int startLine = line_;
        ++i_;  // opening quote
        const qsizetype open = s_.indexOf(u'(', i_);
        if (open < 0) {
            i_ = s_.size();
            return;
        }
        // The closing mark includes whatever stands between the quote and the bracket: R"x(a)x"
        // ends at )x" and has the value a. Nothing is decoded, since backslashes are ordinary
        // characters here.
        const QString delimiter = QStringLiteral(")") + s_.mid(i_, open - i_) + QStringLiteral("\"");
        const qsizetype close = s_.indexOf(delimiter, open + 1);
        const qsizetype end = close < 0 ? s_.size() : close;
        const QString value = s_.mid(open + 1, end - open - 1);
        // The value is cut out in one step without advance(), so its line breaks are added at
        // once.
        line_ += int(value.count(u'\n'));
        i_ = close < 0 ? s_.size() : close + delimiter.size();
        skipSuffix();
        tokens_.append({Token::String, value, startLine});
    }

    void skipSuffix() {
        while (i_ < s_.size() && isIdentChar(s_[i_], dialect_)) ++i_;
    }

    void quoted(QChar quote, int startLine) {
        ++i_;
        QString value;
        while (i_ < s_.size() && s_[i_] != quote) {
            const QChar c = s_[i_];
            if (c == u'\n' && quote != u'`') break;  // unterminated: stop at the line end
            if (c == u'\\') {
                // escape() moves i_ past the whole sequence itself, so the normal step below must
                // be left out.
                escape(value);
                continue;
            }
            value += c;
            advance();
        }
        if (i_ < s_.size() && s_[i_] == quote) ++i_;
        if (dialect_ == SourceDialect::Cpp) skipSuffix();
        tokens_.append({Token::String, value, startLine});
    }

    void escape(QString& out) {
        ++i_;  // backslash
        if (i_ >= s_.size()) return;
        const QChar c = s_[i_];
        // Reads up to maxDigits but stops early at the first other character, and gives 0 when no
        // digit follows. The limit depends on the dialect: \x41B is the single code 0x41B in C++,
        // but in QML the letter A followed by B.
        auto hexRun = [this](int maxDigits) {
            uint value = 0;
            int digits = 0;
            while (digits < maxDigits && i_ < s_.size() && hexValue(s_[i_]) >= 0) {
                value = value * 16 + uint(hexValue(s_[i_]));
                ++i_;
                ++digits;
            }
            return value;
        };
        auto appendCode = [&out](uint code) {
            // A QChar holds 16 bits, so a code above 0xFFFF, such as 0x1F600, has to be added as a
            // surrogate pair.
            if (code > 0xFFFF) {
                out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1);
            } else {
                out += QChar(ushort(code));
            }
        };
        switch (c.unicode()) {
        case 'n': out += u'\n'; ++i_; return;
        case 't': out += u'\t'; ++i_; return;
        case 'r': out += u'\r'; ++i_; return;
        case 'b': out += u'\b'; ++i_; return;
        case 'f': out += u'\f'; ++i_; return;
        case 'v': out += u'\v'; ++i_; return;
        case 'a': out += QChar(7); ++i_; return;
        case '\n': advance(); return;  // line continuation
        case 'x': ++i_; appendCode(hexRun(dialect_ == SourceDialect::Cpp ? 8 : 2)); return;
        case 'U': ++i_; appendCode(hexRun(8)); return;
        case 'u':
            ++i_;
            if (i_ < s_.size() && s_[i_] == u'{') {
                ++i_;
                appendCode(hexRun(8));
                if (i_ < s_.size() && s_[i_] == u'}') ++i_;
            } else {
                appendCode(hexRun(4));
            }
            return;
        default:
            break;
        }
        if (c >= u'0' && c <= u'7' && dialect_ == SourceDialect::Cpp) {
            uint value = 0;
            // At most three octal digits count: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A. A
            // C++ \0 is read here too, so the case below is reached just for QML.
            for (int n = 0; n < 3 && i_ < s_.size() && s_[i_] >= u'0' && s_[i_] <= u'7'; ++n, ++i_) {
                value = value * 8 + uint(s_[i_].unicode() - u'0');
            }
            appendCode(value);
            return;
        }
        if (c == u'0') {
            out += QChar(0);
            ++i_;
            return;
        }
        out += c;  // \" \' \\ \` and any other escaped character
        advance();
    }

    const QString& s_;
    SourceDialect dialect_;
    qsizetype i_ = 0;
    int line_ = 1;
    QList<Token> tokens_;
};

// Joins adjacent string literals (C++ concatenates them).
QList<Token> joinAdjacent(const QList<Token>& tokens) {
    QList<Token> out;
    for (const Token& token : tokens) {
        if (token.kind == Token::String && !out.isEmpty() && out.last().kind == Token::String) {
            // Keeps the line of the first piece, so a text spread over several lines is reported,
            // and can be ignored, where it begins.
            out.last().text += token.text;
        } else {
            out.append(token);
        }
    }
    return out;
}

// The index of the single string literal that makes up an argument, looking
// through wrappers such as QStringLiteral( ... ); -1 when the argument is
// anything else.
qsizetype literalArgument(const QList<Token>& tokens, qsizetype from, qsizetype to) {
    static const QSet<QString> wrappers{"QStringLiteral", "QString", "QLatin1String", "QLatin1StringView",
                                        "QStringView", "QT_TR_NOOP", "QByteArrayLiteral"};
    // QStringLiteral("x") gives the index of "x". A second literal, a variable or an operator such
    // as + gives -1, because the whole text is not known then. An empty range also gives -1.
    qsizetype found = -1;
    for (qsizetype k = from; k < to; ++k) {
        const Token& token = tokens[k];
        if (token.kind == Token::String) {
            if (found >= 0) return -1;
            found = k;
        } else if (token.kind == Token::Ident && wrappers.contains(token.text)) {
            continue;
        } else if (token.kind == Token::Punct && (token.text == "(" || token.text == ")")) {
            continue;
        } else {
            return -1;
        }
    }
    return found;
}

// Marks the literals passed as source text to t(...), tr(...), tr(position, ...)
// and qsTr(...).
QSet<qsizetype> translatedLiterals(const QList<Token>& tokens) {
    QSet<qsizetype> marked;
    for (qsizetype i = 0; i + 1 < tokens.size(); ++i) {
        const Token& name = tokens[i];
        // Just the name and the bracket after it are compared, so strings.t(...) and a plain
        // t(...) are treated alike.
        if (name.kind != Token::Ident || !(name.text == "t" || name.text == "tr" || name.text == "qsTr")) continue;
        if (tokens[i + 1].kind != Token::Punct || tokens[i + 1].text != "(") continue;
        // Split the call's arguments at top-level commas.
        QList<std::pair<qsizetype, qsizetype>> args;
        qsizetype start = i + 2;
        // Counts open brackets inside the call, so the comma in t("a", {1, 2}) that stands between
        // 1 and 2 does not split an argument.
        int depth = 0;
        qsizetype k = i + 2;
        for (; k < tokens.size(); ++k) {
            const Token& token = tokens[k];
            if (token.kind != Token::Punct) continue;
            if (token.text == "(" || token.text == "[" || token.text == "{") {
                ++depth;
            } else if (token.text == ")" || token.text == "]" || token.text == "}") {
                // A closing bracket at depth 0 is the one that ends the call.
                if (depth == 0) break;
                --depth;
            } else if (token.text == "," && depth == 0) {
                args.append({start, k});
                start = k + 1;
                // The source text is looked for in the first two arguments, so the rest of the
                // call need not be split.
                if (args.size() == 2) break;
            }
        }
        // The last argument has no comma after it and is added here, ending at k. For a call
        // without arguments this is an empty range, which yields no literal.
        if (args.size() < 2 && k <= tokens.size()) args.append({start, k});
        if (args.isEmpty()) continue;
        qsizetype literal = literalArgument(tokens, args[0].first, args[0].second);
        // In tr(&leaf, "text") the first argument is a position and no literal, so the second is
        // tried. t and qsTr have no such form.
        if (literal < 0 && name.text == "tr" && args.size() > 1) {
            literal = literalArgument(tokens, args[1].first, args[1].second);
        }
        if (literal >= 0) marked.insert(literal);
    }
    return marked;
}

}  // namespace

bool dialectOf(const QString& path, SourceDialect* dialect) {
    static const QStringList cpp{"cpp", "cc", "cxx", "h", "hpp", "hh"};
    static const QStringList qml{"qml", "js", "mjs"};
    // Just the part after the last dot counts, in any case, so main.test.CPP is C++. For an
    // unknown suffix the result is false and *dialect is left as it was.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (cpp.contains(suffix)) {
        *dialect = SourceDialect::Cpp;
        return true;
    }
    if (qml.contains(suffix)) {
        *dialect = SourceDialect::Qml;
        return true;
    }
    return false;
}

bool hasCyrillic(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
    }
    return false;
}

QList<SourceText> interfaceTexts(const QString& code, SourceDialect dialect) {
    // Found in the raw lines, because the marker normally stands in a comment and the Lexer drops
    // those. The + 1 matches the Lexer, which counts lines from 1.
    QSet<int> ignoredLines;
    const QStringList lines = code.split(u'\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        if (lines[n].contains(QLatin1String("l10n-ignore"))) ignoredLines.insert(int(n) + 1);
    }
    QList<Token> tokens = Lexer(code, dialect).run();
    if (dialect == SourceDialect::Cpp) tokens = joinAdjacent(tokens);
    const QSet<qsizetype> translated = translatedLiterals(tokens);

    QList<SourceText> texts;
    for (qsizetype k = 0; k < tokens.size(); ++k) {
        const Token& token = tokens[k];
        // Only the line where a literal starts is checked, so a marker further down a long literal
        // has no effect.
        if (token.kind != Token::String || ignoredLines.contains(token.line)) continue;
        const bool isTranslated = translated.contains(k);
        // A literal in a translation call is listed in any script, so tr("Connection error")
        // counts. Outside such calls Cyrillic alone makes a literal count, and the flag tells the
        // two apart.
        if (isTranslated || hasCyrillic(token.text)) texts.append({token.text, token.line, isTranslated});
    }
    return texts;
}

}  // namespace quorvel::test
