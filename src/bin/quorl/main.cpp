#include <cstdio>

#include "quorl/build_settings.hpp"

int main()
{
    std::printf("quorl %s\n", quorl::build_settings::version);
    return 0;
}
