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

template <class... S>
Task<std::variant<detail::source_value_t<S>...>> select(Biased, S... sources) {
    using V = std::variant<detail::source_value_t<S>...>;
    return detail::suspend<V, (detail::SourceTraits<S>::uses_executor || ...)>(
        [tup = std::make_tuple(std::move(sources)...)](
            const Executor& ex, const std::shared_ptr<detail::Completion<V>>& c,
            std::vector<detail::Disarm>& disarms) mutable {
            std::shared_ptr<detail::Claim> claim = c;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (
                    [&] {
                        using Src = std::tuple_element_t<I, std::tuple<S...>>;
                        using R = detail::source_value_t<Src>;
                        if (claim->taken()) {
                            return;
                        }
                        detail::keep_disarm(
                            disarms,
                            detail::SourceTraits<Src>::arm(std::get<I>(tup), ex, claim, [c](R r) {
                                c->complete(
                                    {}, std::optional<V>(V(std::in_place_index<I>, std::move(r))));
                            }));
                    }(),
                    ...);
            }
            (std::index_sequence_for<S...>{});
        });
}

}  // namespace tovra::rt
