/*
 * Turns the text of form resources into a tree of objects and properties, and keeps the table that
 * maps class names to component factories. A reader walks the text once from front to back, its
 * methods sharing one position and one line counter, so each object, property and value carries
 * the line it starts on. Loading by name searches the form files embedded under ":/forms", which
 * go by the class on their first line and so are found before they are parsed. The component
 * registry fills itself with the standard classes on first use.
 */
#include <platform/FormResource.h>

#include <platform/Dialogs.h>
#include <platform/FileCtrl.h>
#include <platform/Forms.h>

#include <runtime/QtText.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cctype>
#include <sstream>

using platform_detail::Q;
using platform_detail::S;

// The message begins with file and line, as in "main:12: nom attendu"; both also stay available as
// fields.
FormResourceError::FormResourceError(const std::string& f, int l, const std::string& w)
    : Exception(f + ":" + std::to_string(l) + ": " + w), file(f), line(l) {}

namespace {

// Tokenizer and recursive-descent reader of the form resource text.
class Reader {
public:
    Reader(const std::string& text, const std::string& file) : text_(text), file_(file) {}

    // A text holds exactly one root object. Blanks and // comments may follow its "end"; anything
    // else is an error.
    ResObject ReadRoot() {
        ResObject root = ReadObject();
        SkipSpace();
        if (pos_ < text_.size()) Fail("texte après la fin de la fiche");
        return root;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        if (pos_ < text_.size()) throw FormResourceError(file_, line_, what);
        // At the end of the text, blame the last line that holds something.
        size_t last = text_.find_last_not_of(" \t\r\n");
        int line = last == std::string::npos ? 1 : 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + last, '\n'));
        throw FormResourceError(file_, line, what);
    }

    // Newlines are counted here and nowhere else, which works because no name, number or string
    // may span lines. A // comment stops in front of its newline so that the next turn of the loop
    // counts it.
    void SkipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') { ++line_; ++pos_; }
            else if (std::isspace(static_cast<unsigned char>(c))) ++pos_;
            else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else break;
        }
    }

    // A dot is allowed after the first character, so "Font.Name" is read as a single property
    // name. The casts are needed because the ctype functions are undefined for negative char
    // values.
    static bool IdentChar(char c, bool first) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
               (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '.'));
    }

    std::string Ident() {
        SkipSpace();
        size_t start = pos_;
        if (pos_ >= text_.size() || !IdentChar(text_[pos_], true)) Fail("nom attendu");
        while (pos_ < text_.size() && IdentChar(text_[pos_], false)) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    void Expect(char c) {
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != c) Fail(std::string("'") + c + "' attendu");
        ++pos_;
    }

    // Skips blanks but leaves the word itself unread, so the caller still has to consume it. The
    // character after it must end the name: "endColor" is not taken for "end".
    bool PeekWord(const char* word) {
        SkipSpace();
        size_t n = std::char_traits<char>::length(word);
        return text_.compare(pos_, n, word) == 0 &&
               (pos_ + n >= text_.size() || !IdentChar(text_[pos_ + n], false));
    }

    // Calls itself for nested objects, so the recursion is as deep as the nesting. Properties and
    // children may be mixed in the text; they land in two lists, each in the order of the text.
    ResObject ReadObject() {
        ResObject obj;
        SkipSpace();
        obj.line = line_;
        if (Ident() != "object") Fail("'object' attendu");
        obj.name = Ident();
        Expect(':');
        obj.className = Ident();
        for (;;) {
            SkipSpace();
            if (pos_ >= text_.size()) Fail("'end' manquant pour " + obj.name);
            if (PeekWord("end")) { Ident(); break; }
            if (PeekWord("object")) { obj.children.push_back(ReadObject()); continue; }
            ResProperty prop;
            prop.line = line_;
            prop.name = Ident();
            Expect('=');
            prop.value = ReadValue();
            obj.properties.push_back(std::move(prop));
        }
        return obj;
    }

    // 'text' with '' for a quote, #nnn for a character, joined by + across lines.
    std::string ReadString() {
        std::string out;
        // Each turn reads one quoted piece or one # code. 'l''eau'#33 gives l'eau! without any
        // plus sign. After a + another piece must follow, otherwise the next turn fails with
        // "chaîne attendue".
        for (;;) {
            SkipSpace();
            if (pos_ < text_.size() && text_[pos_] == '\'') {
                ++pos_;
                for (;;) {
                    if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("chaîne non terminée");
                    char c = text_[pos_++];
                    if (c == '\'') {
                        if (pos_ < text_.size() && text_[pos_] == '\'') { out += '\''; ++pos_; }
                        else break;
                    } else out += c;
                }
            } else if (pos_ < text_.size() && text_[pos_] == '#') {
                ++pos_;
                size_t start = pos_;
                while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
                if (start == pos_) Fail("code de caractère attendu après #");
                AppendUtf8(out, std::stoul(text_.substr(start, pos_ - start)));
            } else Fail("chaîne attendue");
            SkipSpace();
            if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '#')) continue;
            if (pos_ < text_.size() && text_[pos_] == '+') { ++pos_; continue; }
            return out;
        }
    }

    static void AppendUtf8(std::string& out, unsigned long cp) {
        QString s = QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
        out += S(s);
    }

    // The first character decides the kind of value. The line is taken after the blanks, so a
    // value written below its property name reports its own line.
    ResValue ReadValue() {
        SkipSpace();
        ResValue v;
        v.line = line_;
        if (pos_ >= text_.size()) Fail("valeur attendue");
        char c = text_[pos_];
        if (c == '\'' || c == '#') {
            v.kind = ResValue::String;
            v.text = ReadString();
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            // Steps over the first character, digit or minus, and then takes digits only. There
            // are no fractions: in "1.5" the value is 1, and the ".5" left over fails as a
            // property name.
            size_t start = pos_++;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            std::string digits = text_.substr(start, pos_ - start);
            if (digits == "-") Fail("nombre attendu");
            v.kind = ResValue::Integer;
            v.integer = std::stoll(digits);
        } else if (c == '[') {
            ++pos_;
            v.kind = ResValue::Set;
            SkipSpace();
            if (pos_ < text_.size() && text_[pos_] == ']') { ++pos_; return v; }
            for (;;) {
                // A name must follow each comma, so "[a, b]" gives two items while "[a, ]" fails.
                // The empty set has already returned above.
                v.items.push_back(Ident());
                SkipSpace();
                if (pos_ < text_.size() && text_[pos_] == ',') { ++pos_; continue; }
                Expect(']');
                break;
            }
        } else {
            v.text = Ident();
            // The spelling must match exactly: "true" stays an identifier.
            if (v.text == "True" || v.text == "False") {
                v.kind = ResValue::Boolean;
                v.boolean = v.text == "True";
            } else v.kind = ResValue::Identifier;
        }
        return v;
    }

    // Only a reference: the text must outlive the reader. ParseFormResource ensures it by using
    // the reader up within one expression.
    const std::string& text_;
    std::string file_;
    size_t pos_ = 0;
    int line_ = 1;
};

}  // namespace

ResObject ParseFormResource(const std::string& text, const std::string& fileName) {
    return Reader(text, fileName).ReadRoot();
}

namespace {

// The class of a form file's root object, read from its first line ("object X: TX"),
// so that a broken file only fails the form that uses it.
std::string RootClass(const std::string& text) {
    std::istringstream in(text);
    std::string word, name, cls;
    in >> word >> name >> cls;
    if (word != "object") return {};
    if (cls.empty() && !name.empty() && name.back() != ':') {
        auto colon = name.find(':');
        if (colon != std::string::npos) cls = name.substr(colon + 1);
    }
    // "TMainForm" becomes "TMAINFORM". LoadFormResource compares exactly, so its callers must pass
    // the name in capitals.
    for (char& c : cls) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return cls;
}

// Resource name of each embedded form file: its root class in capitals.
std::vector<std::pair<std::string, FormResourceText>> EmbeddedForms() {
    std::vector<std::pair<std::string, FormResourceText>> forms;
    for (const QString& n : QDir(":/forms").entryList(QDir::Files)) {
        QFile file(":/forms/" + n);
        // A file that cannot be opened, or whose text does not start with "object", is left out of
        // the list instead of stopping the others.
        if (!file.open(QIODevice::ReadOnly)) continue;
        FormResourceText res{S(n), file.readAll().toStdString()};
        std::string key = RootClass(res.text);
        if (!key.empty()) forms.emplace_back(key, std::move(res));
    }
    return forms;
}

}  // namespace

FormResourceText LoadFormResource(const std::string& resourceName) {
    for (auto& [name, res] : EmbeddedForms())
        if (name == resourceName) return res;
    throw FormResourceError(resourceName, 0, "ressource de fiche introuvable");
}

std::vector<std::string> FormResourceNames() {
    std::vector<std::string> names;
    for (auto& [name, res] : EmbeddedForms()) names.push_back(name);
    return names;
}

namespace {

// The classes every form resource may name.
void AddStandardClasses(ComponentRegistry& registry) {
    registry.add<TLabel>("TLabel");
    registry.add<TEdit>("TEdit");
    registry.add<TButton>("TButton");
    registry.add<TBitBtn>("TBitBtn");
    registry.add<TCheckBox>("TCheckBox");
    registry.add<TProgressBar>("TProgressBar");
    registry.add<TStatusBar>("TStatusBar");
    registry.add<TImage>("TImage");
    registry.add<TOpenDialog>("TOpenDialog");
    registry.add<TDriveComboBox>("TDriveComboBox");
}

}  // namespace

// The local static is built once, on the first call, even when several threads arrive together.
// Callers get a reference to that one registry, not a copy.
ComponentRegistry& ComponentRegistry::Instance() {
    static ComponentRegistry registry = [] {
        ComponentRegistry r;
        AddStandardClasses(r);
        return r;
    }();
    return registry;
}

// An unknown class gives null instead of an exception, because only the caller knows the file and
// line; TForm::InitFromResource turns it into an error that names both.
TComponent* ComponentRegistry::create(const std::string& className, TComponent* owner) const {
    auto it = factories_.find(className);
    return it == factories_.end() ? nullptr : it->second(owner);
}
