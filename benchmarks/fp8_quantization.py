"""Fp8 quantization: weight memory against float32 and bfloat16, output error and CPU time.

The swapped layers store float8 weights (one byte each, plus one float32 scale per layer), so
their weights take a quarter of float32's bytes and half of bfloat16's. On the CPU the product
dequantizes both operands before multiplying: the memory is saved, the time is not. A faster
product needs a GPU with fp8 matrix units (`torch._scaled_mm`).
"""

import copy

import torch
from fixtures.tiny_pipelines import build_sd_pipeline

from ostrel.config.krell_config import KrellConfig
from ostrel_kiv.krell import krell
from timing import best_times

ROUNDS = 7


def layer_bytes(module, kind):
    """Bytes of the weights (and their scales) of the module's layers of class name `kind`."""
    total = 0
    for layer in module.modules():
        if type(layer).__name__ == kind:
            total += layer.weight.numel() * layer.weight.element_size()
            scale = getattr(layer, "weight_scale", None)
            if scale is not None:
                total += scale.numel() * scale.element_size()
    return total


def report(name, original, quantized, inputs):
    f32_bytes = layer_bytes(original, "Linear")
    fp8_bytes = layer_bytes(quantized, "FP8Linear")
    with torch.no_grad():
        reference = original(*inputs)
        output = quantized(*inputs)
    reference = reference if torch.is_tensor(reference) else reference[0]
    output = output if torch.is_tensor(output) else output[0]
    error = ((output - reference).norm() / reference.norm()).item()

    def run(module):
        def call():
            with torch.no_grad():
                module(*inputs)

        return call

    t_orig, t_fp8 = best_times([run(original), run(quantized)], ROUNDS)
    print(f"{name:<18}{f32_bytes / 1024:>10.1f}KiB{fp8_bytes / 1024:>10.1f}KiB"
          f"{fp8_bytes / f32_bytes:>9.3f}{fp8_bytes / (f32_bytes / 2):>9.3f}{error:>10.4f}"
          f"{t_orig * 1e3:>9.2f}ms{t_fp8 * 1e3:>9.2f}ms{t_fp8 / t_orig:>8.2f}")


def main():
    torch.set_num_threads(1)
    config = KrellConfig()
    config["quantizer"] = "fp8"
    print(f"{'model':<18}{'f32 weights':>13}{'fp8 weights':>13}{'vs f32':>9}{'vs bf16':>9}"
          f"{'rel err':>10}{'f32 time':>11}{'fp8 time':>11}{'fp8/f32':>8}")

    torch.manual_seed(0)
    mlp = torch.nn.Sequential(
        torch.nn.Linear(1024, 4096), torch.nn.GELU(), torch.nn.Linear(4096, 1024)
    )
    report("MLP 1024-4096", mlp, krell(copy.deepcopy(mlp), config), (torch.randn(64, 1024),))

    sd = build_sd_pipeline(image_size=64, unet_channels=(32, 64))
    quantized = copy.deepcopy(sd)
    krell(quantized, config)
    inputs = (torch.randn(2, 4, 32, 32), torch.tensor(500), torch.randn(2, 16, 32))
    report("SD UNet (linears)", sd.unet, quantized.unet, inputs)


if __name__ == "__main__":
    main()
