/*
 * Boxes ValueSets into shared immutable copies and compares Values by type, then by content.
 */
#include "appservice/ValueSet.h"

namespace mossfeather::platform {

Value::Value(const ValueSet& set) : v_(std::make_shared<const ValueSet>(set)) {}
Value::Value(ValueSet&& set) : v_(std::make_shared<const ValueSet>(std::move(set))) {}

const ValueSet* Value::TryValueSet() const {
    auto* p = std::get_if<7>(&v_);
    return p ? p->get() : nullptr;
}

bool operator==(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        return false;
    }
    // Nested sets compare by their contents, so two separately boxed equal sets are equal, unlike
    // the pointer comparison below.
    if (a.Type() == ValueType::ValueSet) {
        return *a.TryValueSet() == *b.TryValueSet();
    }
    return a.v_ == b.v_;
}

}  // namespace mossfeather::platform
