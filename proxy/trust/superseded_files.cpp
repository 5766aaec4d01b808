#include "proxy/trust/superseded_files.hpp"

#include <algorithm>

namespace debcache {

SupersededFiles& SupersededFiles::Shared() {
    // Never destroyed, as the table it reads.
    static SupersededFiles* files = new SupersededFiles(KnownFiles::Shared());
    return *files;
}

void SupersededFiles::Replaced(const IndexTable& old, const IndexTable& newer, int64_t now) {
    std::vector<std::string> gone;
    old.ForEach([&](std::string_view path, const KnownFile&) {
        if (!newer.Find(path, IndexTable::HashOf(path))) gone.emplace_back(path);
    });
    if (gone.empty()) return;
    std::function<void()> changed;
    {
        std::lock_guard lock(lock_);
        for (auto& path : gone) since_.try_emplace(std::move(path), now);
        trimLocked();
        changed = changed_;
    }
    if (changed) changed();
}

std::vector<std::pair<std::string, int64_t>> SupersededFiles::List() {
    std::vector<std::pair<std::string, int64_t>> all;
    {
        std::lock_guard lock(lock_);
        all.assign(since_.begin(), since_.end());
    }
    // The tables are asked without this lock held: the learner takes
    // theirs before it takes this one.
    std::vector<std::string> named;
    std::erase_if(all, [&](const auto& entry) {
        if (!known_.NamedByAny(entry.first)) return false;
        named.push_back(entry.first);
        return true;
    });
    if (!named.empty()) {
        std::lock_guard lock(lock_);
        for (const auto& path : named) since_.erase(path);
    }
    return all;
}

void SupersededFiles::OnChange(std::function<void()> changed) {
    std::lock_guard lock(lock_);
    changed_ = std::move(changed);
}

void SupersededFiles::trimLocked() {
    if (since_.size() <= KnownFiles::maxEntries) return;
    std::vector<std::pair<int64_t, std::string>> byAge;
    byAge.reserve(since_.size());
    for (const auto& [path, when] : since_) byAge.emplace_back(when, path);
    const size_t drop = since_.size() - KnownFiles::maxEntries;
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop), byAge.end());
    for (size_t i = 0; i < drop; ++i) since_.erase(byAge[i].second);
}

}  // namespace debcache
