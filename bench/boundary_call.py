"""Cost of one call through the module boundary next to a plain builtin call of the same arity.

Run with the module installed: `.venv/bin/python bench/boundary_call.py`.
"""

import timeit

import _corvane_native

CASES = [
    ("quantize_price_v1(4 positional)", "quantize_price_v1(100.03, 0.05, 1, 1)",
     "max(4 positional)", "max(100.03, 0.05, 1, 1)"),
    ("quantize_price_v1(4 keywords)", "quantize_price_v1(price=100.03, tick_size=0.05, side=1, order_type=1)",
     "sorted(1 positional, 2 keywords)", "sorted(empty, key=None, reverse=False)"),
    ("quantize_order_value_v1(6 positional)", "quantize_order_value_v1(100.03, 0.37, 0.05, 0.1, 1, 1)",
     "max(6 positional)", "max(100.03, 0.37, 0.05, 0.1, 1, 1)"),
    ("quantize_quantity_v1(3 positional)", "quantize_quantity_v1(0.3, 1.0, 0.1)",
     "pow(3 positional)", "pow(3, 4, 5)"),
    ("version()", "version()", "globals()", "globals()"),
]

NAMESPACE = {**vars(_corvane_native), "empty": ()}


def per_call_ns(statement, number=500_000, repeat=5):
    return min(timeit.repeat(statement, number=number, repeat=repeat, globals=NAMESPACE)) / number * 1e9


def main():
    print(f"{'boundary call':40} {'ns/call':>8}   {'builtin call':34} {'ns/call':>8}")
    for name, statement, builtin_name, builtin_statement in CASES:
        print(f"{name:40} {per_call_ns(statement):8.1f}   {builtin_name:34} {per_call_ns(builtin_statement):8.1f}")


if __name__ == "__main__":
    main()
