#pragma once
// Biased select: waits for the first of several sources, checked in the order given.
//
//   auto ev = co_await rt::select(rt::biased, failures.recv_source(), commands.recv_source(),
//                                 rt::Deadline{at});
//   switch (ev.index()) { case 0: ...; case 1: ...; case 2: ...; }
//
// Sources are registered in order and the first one that can deliver wins; when several are
// ready at the same moment the earlier one wins. A source that does not win keeps its value (a
// queue keeps the message, a join handle its result). A std::optional source that is empty
// never wins. The answer is a std::variant whose index is the winning source's position.

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt {

struct Biased {};
inline constexpr Biased biased{};

namespace detail {

template <class V, class... S>
struct SelectArmer {
    static constexpr bool sole = false;
    std::tuple<S...> sources;

    void arm(const Executor& ex, Completion<V>& c) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (arm_one<I>(ex, c), ...);
        }
        (std::index_sequence_for<S...>{});
    }

    void disarm() {
        std::apply(
            [](auto&... s) { (SourceTraits<std::remove_cvref_t<decltype(s)>>::disarm(s), ...); },
            sources);
    }

  private:
    template <std::size_t I>
    using At = std::tuple_element_t<I, std::tuple<S...>>;

    template <std::size_t I>
    void arm_one(const Executor& ex, Completion<V>& c) {
        if (c.taken()) {
            return;
        }
        SourceTraits<At<I>>::arm(std::get<I>(sources), ex, c,
                                 Deliver<source_value_t<At<I>>>{&c, &deliver<I>});
    }

    template <std::size_t I>
    static void deliver(void* c, source_value_t<At<I>>&& r) {
        static_cast<Completion<V>*>(c)->complete(
            {}, std::optional<V>(V(std::in_place_index<I>, std::move(r))));
    }
};

}  // namespace detail

template <class... S>
Task<std::variant<detail::source_value_t<S>...>> select(Biased, S... sources) {
    using V = std::variant<detail::source_value_t<S>...>;
    return detail::suspend<V, (detail::SourceTraits<S>::uses_executor || ...)>(
        detail::SelectArmer<V, S...>{std::make_tuple(std::move(sources)...)});
}

}  // namespace tovra::rt
