// Form resources: a text description of a window and its components, in the style of
// "object Form1: TForm1 ... end", read when the window is constructed.
#pragma once

#include <platform/Types.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

class TComponent;
class TControl;
class TForm;

// One property value.
struct ResValue {
    enum Kind { Integer, String, Identifier, Set, Boolean };
    Kind kind = Integer;
    long long integer = 0;
    std::string text;                 // String and Identifier (dotted names allowed)
    std::vector<std::string> items;   // Set
    bool boolean = false;
    int line = 0;
};

struct ResProperty {
    std::string name;   // may be dotted: Font.Style
    ResValue value;
    int line = 0;
};

struct ResObject {
    std::string name;
    std::string className;
    int line = 0;
    std::vector<ResProperty> properties;
    std::vector<ResObject> children;
};

// Error with the resource's file name and line.
class FormResourceError : public Exception {
public:
    FormResourceError(const std::string& file, int line, const std::string& what);
    std::string file;
    int line;
};

// Parses the text of a form resource. Throws FormResourceError.
ResObject ParseFormResource(const std::string& text, const std::string& fileName);

// An embedded form resource: its file name and text.
struct FormResourceText {
    std::string file;
    std::string text;
};
// The embedded form resource whose root object has the class named `resourceName` in
// capitals ("TFORM1"); throws FormResourceError when there is none.
FormResourceText LoadFormResource(const std::string& resourceName);
// Resource names ("TFORM1", ...) of all embedded form resources.
std::vector<std::string> FormResourceNames();

// The classes a form resource may create.
class ComponentRegistry {
public:
    using Factory = std::function<TComponent*(TComponent* owner)>;
    static ComponentRegistry& Instance();
    template <class T>
    void add(const std::string& className) {
        factories_[className] = [](TComponent* owner) -> TComponent* { return new T(owner); };
    }
    TComponent* create(const std::string& className, TComponent* owner) const;
    bool has(const std::string& className) const { return factories_.count(className) != 0; }

private:
    std::map<std::string, Factory> factories_;
};

// What a form declares to its resource: its component fields and its handlers.
class FormBindings {
public:
    template <class T>
    void field(const std::string& name, T*& slot) {
        fields_[name] = {[&slot](TComponent* c) -> bool {
            slot = dynamic_cast<T*>(c);
            return slot != nullptr;
        }, false};
    }
    template <class F>
    void handler(const std::string& name, F* form, void (F::*method)(TObject*)) {
        handlers_[name] = {[form, method](TObject* sender) { (form->*method)(sender); }, false};
    }

    struct Field { std::function<bool(TComponent*)> bind; bool used; };
    struct Handler { std::function<void(TObject*)> call; bool used; };
    std::map<std::string, Field>& fields() { return fields_; }
    std::map<std::string, Handler>& handlers() { return handlers_; }

private:
    std::map<std::string, Field> fields_;
    std::map<std::string, Handler> handlers_;
};
