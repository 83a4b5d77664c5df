// shortest-path: announce the shortest-path exercise on the graph in `edges`.
#include <cerrno>
#include <cstring>
#include <iostream>

using namespace std;

int main()
{
    int target = 444;

    errno = 0;
    cout << "Shortest Path - Build a Graph and Find the shortest path between node 0 and " << target
         << endl;
    // Saying nothing and exiting 0 would report a lost announcement as success.
    if (!cout) {
        int reason = errno;
        cerr << "shortest-path: cannot write standard output";
        if (reason != 0)
            cerr << ": " << strerror(reason);
        cerr << endl;
        return 1;
    }
    return 0;
}
