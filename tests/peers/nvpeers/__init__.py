"""Test peers of the agent: a test PKI signed by the build's test CA, a
scriptable loopback HTTP(S) server that records what it receives, and a small
CONNECT proxy. Run with /usr/bin/python3; see README.md beside this package."""
