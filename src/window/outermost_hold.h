#pragma once
// A hold over a loop that does one thing many times, for a class that would otherwise do its
// follow-up at every pass: `Flag` is set for the scope, and the outermost hold clears it and
// runs `Follow` once when it ends.

namespace deck_view {

template <typename Owner, bool Owner::*Flag, void (Owner::*Follow)()>
class OutermostHold {
   public:
    explicit OutermostHold(Owner& owner) : owner_(owner), outer_(!(owner.*Flag)) { owner_.*Flag = true; }
    OutermostHold(const OutermostHold&) = delete;
    OutermostHold& operator=(const OutermostHold&) = delete;
    ~OutermostHold()
    {
        if (!outer_) return;
        owner_.*Flag = false;
        (owner_.*Follow)();
    }

   private:
    Owner& owner_;
    bool outer_;
};

}  // namespace deck_view
