import { kit } from '../kit';
import { text } from '../texts';

const tones = ['volt', 'sun', 'sky', 'magenta'] as const;

export function Home() {
  const { Card, Chip, Headline } = kit();
  return (
    <div class="stack home">
      <Headline size="xl" highlight={text('home.headline.highlight')} after=".">
        {text('home.headline')}
      </Headline>
      <ol class="steps">
        {tones.map((tone, i) => (
          <li key={tone}>
            <Card className="qk-step">
              <div>
                <Chip tone={tone}>{text('step.label', { n: String(i + 1).padStart(2, '0') })}</Chip>
              </div>
              <div>
                <h2 class="qk-step-title">{text(`step${i + 1}.title`)}</h2>
                <p class="qk-step-desc">{text(`step${i + 1}.desc`)}</p>
              </div>
            </Card>
          </li>
        ))}
      </ol>
    </div>
  );
}
