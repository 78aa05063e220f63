#pragma once

// Builds one visitor from several lambdas, for std::visit over the cases of an error value.

namespace kestrune::common::errors {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace kestrune::common::errors
