// Components: ownership and names. The threads are in ClassesThread.cpp.
#include <platform/Classes.h>

#include <algorithm>

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_) owner_->components_.push_back(this);
}

// A component deleted on its own must leave its owner's list, or the owner would later delete it
// again.
TComponent::~TComponent() {
    DestroyComponents();
    if (owner_) {
        auto& v = owner_->components_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
}

void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        TComponent* c = components_.back();
        components_.pop_back();
        // Already popped and now ownerless, the child skips the erase in its destructor; the
        // newest child goes first.
        c->owner_ = nullptr;
        delete c;
    }
}

// Searches direct children only, case-sensitively; with duplicate names the earliest added wins.
TComponent* TComponent::FindComponent(const AnsiString& name) const {
    for (TComponent* c : components_)
        if (c->Name == name) return c;
    return nullptr;
}

bool TComponent::SetProperty(const std::string&, const ResValue&) { return false; }
TNotifyEvent* TComponent::Event(const std::string&) { return nullptr; }

